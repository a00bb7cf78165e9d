#include "store/transaction.h"

namespace quorvel::control::detail {

StoreResult<Transaction> Transaction::begin(Connection& conn, TransactionKind kind) {
  StoreResult<void> begun = conn.execute_script(
      kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) {
    return std::move(begun.error());
  }
  return Transaction(conn);
}

StoreResult<void> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) {
    return {};
  }
  StoreResult<void> committed = conn->execute_script("COMMIT");
  if (conn->in_transaction()) {
    (void)conn->execute_script("ROLLBACK");
  }
  return committed;
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn != nullptr && conn->in_transaction()) {
    (void)conn->execute_script("ROLLBACK");
  }
}

} // namespace quorvel::control::detail
