#include "store/transaction.h"

namespace quorvel::control::detail {

namespace {

// The savepoint of a nested transaction. One name serves every level: RELEASE and ROLLBACK TO
// take the innermost savepoint of a name.
constexpr const char* BEGIN_STEP = "SAVEPOINT step";
constexpr const char* RELEASE_STEP = "RELEASE step";
// Undoes the step's statements and removes its savepoint, leaving the outer transaction open.
constexpr const char* ROLL_BACK_STEP = "ROLLBACK TO step; RELEASE step";

} // namespace

base::Result<Transaction> Transaction::begin(SqliteConnection& conn, TransactionKind kind) {
  const bool nested = conn.in_transaction();
  base::Result<void> begun =
      conn.execute_script(nested                               ? BEGIN_STEP
                          : kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE"
                                                               : "BEGIN DEFERRED");
  if (!begun) {
    return std::move(begun.error());
  }
  return Transaction(conn, nested);
}

base::Result<void> Transaction::commit() {
  SqliteConnection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) {
    return {};
  }
  if (nested_) {
    base::Result<void> released = conn->execute_script(RELEASE_STEP);
    if (!released && conn->in_transaction()) {
      (void)conn->execute_script(ROLL_BACK_STEP);
    }
    return released;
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
    (void)conn->execute_script(nested_ ? ROLL_BACK_STEP : "ROLLBACK");
  }
}

} // namespace quorvel::control::detail
