#include "store/transaction.h"

namespace quorvel::control::detail {

base::Result<Transaction> Transaction::begin(SqliteConnection& conn, TransactionKind kind) {
  base::Result<void> begun = conn.execute_script(
      kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) {
    return std::move(begun.error());
  }
  return Transaction(conn);
}

base::Result<void> Transaction::commit() {
  SqliteConnection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) {
    return {};
  }
  base::Result<void> committed = conn->execute_script("COMMIT");
  if (conn->in_transaction()) {
    (void)conn->execute_script("ROLLBACK");
  }
  return committed;
}

void Transaction::rollback() {
  SqliteConnection* conn = std::exchange(conn_, nullptr);
  if (conn != nullptr && conn->in_transaction()) {
    (void)conn->execute_script("ROLLBACK");
  }
}

} // namespace quorvel::control::detail
