#pragma once
// Transactions of the store's connection.
//
// An operation that writes more than one statement runs them in one transaction, so a failure
// half-way leaves the database as it was. Every transaction ends by the same rule:
//
//     work succeeded:  COMMIT; if the connection is still inside a transaction (the COMMIT
//                      failed), ROLLBACK and return the COMMIT's error
//     work failed:     ROLLBACK if still inside a transaction; return the work's error
//
// A failed ROLLBACK is never reported: the error that caused it is. Whether the connection is
// inside a transaction is SQLite's autocommit flag, so no state of our own can go stale.
//
// A transaction begun inside another is a savepoint of it, ended by the same rule with RELEASE
// for COMMIT and ROLLBACK TO for ROLLBACK: only the outermost COMMIT stores anything, so an
// operation run as a step of a larger change (a change and its activity record) is stored with
// that change or not at all.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/store_error.h"

#include <concepts>
#include <type_traits>
#include <utility>

namespace quorvel::control::detail {

// "BEGIN DEFERRED" takes the write lock at the first write; "BEGIN IMMEDIATE" at once, for
// operations whose first statement must already see what no other writer can change.
enum class TransactionKind { Deferred, Immediate };

// An open transaction; rolled back when dropped before `commit`, so an operation abandoned
// for any reason (an early return, an exception) never leaves its statements committed.
class Transaction {
public:
  // Fails with `Db` when BEGIN fails (another connection holds the write lock beyond the busy
  // timeout).
  [[nodiscard]] static base::Result<Transaction> begin(SqliteConnection& conn,
                                                       TransactionKind kind);

  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  // COMMIT (RELEASE for a savepoint) by the rule above.
  [[nodiscard]] base::Result<void> commit();
  // ROLLBACK (ROLLBACK TO for a savepoint) when still inside a transaction, ignoring its
  // failure.
  void rollback();

  SqliteConnection& connection() { return *conn_; }

private:
  Transaction(SqliteConnection& conn, bool nested) : conn_(&conn), nested_(nested) {}

  SqliteConnection* conn_;
  // Begun inside another transaction, as a savepoint of it.
  bool nested_;
};

// Runs `work(conn)`, which returns a `base::Result`, between BEGIN and COMMIT by the rule above;
// returns what `work` returned, or the first error. When BEGIN fails, `work` does not run.
template <class Work>
  requires std::invocable<Work, SqliteConnection&>
auto with_transaction(SqliteConnection& conn, TransactionKind kind, Work&& work)
    -> std::invoke_result_t<Work, SqliteConnection&> {
  using R = std::invoke_result_t<Work, SqliteConnection&>;
  base::Result<Transaction> transaction = Transaction::begin(conn, kind);
  if (!transaction) {
    return R(std::move(transaction.error()));
  }
  R result = std::forward<Work>(work)(conn);
  if (!result) {
    transaction->rollback();
    return result;
  }
  base::Result<void> committed = transaction->commit();
  if (!committed) {
    return R(std::move(committed.error()));
  }
  return result;
}

template <class Work> auto with_immediate_transaction(SqliteConnection& conn, Work&& work) {
  return with_transaction(conn, TransactionKind::Immediate, std::forward<Work>(work));
}

template <class Work> auto with_deferred_transaction(SqliteConnection& conn, Work&& work) {
  return with_transaction(conn, TransactionKind::Deferred, std::forward<Work>(work));
}

} // namespace quorvel::control::detail
