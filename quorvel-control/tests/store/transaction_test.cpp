/*
 * Runs work through the transaction helpers on one store connection and looks at three outcomes:
 * what the caller gets back, which rows remain, and whether a transaction is still open. Failure
 * is provoked at each stage: at BEGIN through a lock held elsewhere, in the work through a
 * returned error or an exception, and at COMMIT through a deferred foreign key. The fixture's
 * small insert and count methods make the surviving rows visible. The last test covers the guard
 * that keeps the control plane from changing a network with signed rules.
 */
#include "store/transaction.h"

#include "../store_test_support.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvel::control::detail {
namespace {

using base::testing::TempFolder;
using testing::must_open;

class TransactionTest : public ::testing::Test {
protected:
  // The order of these members matters: the store opens a file inside the folder and conn_ refers
  // into the store. Destruction runs the other way, so the database closes before its folder is
  // removed.
  TempFolder folder_;
  Store store_ = must_open(folder_.path() / "control.db");
  SqliteConnection& conn_ = store_.connection();

  // Counts just the two keys that the tests insert, so other rows in settings cannot disturb the
  // numbers.
  std::int64_t count_settings() {
    return conn_.query("SELECT COUNT(*) FROM settings WHERE key IN ('a', 'b')")
        .one(read_integer_column<0>)
        .value();
  }
  base::Result<void> insert_setting(const std::string& key) {
    return conn_.query("INSERT INTO settings (key, value) VALUES (?1, '1')", key).execute();
  }
};

TEST_F(TransactionTest, FailingWorkLeavesNoneOfItsRowsAndReturnsItsOwnError) {
  // Both kinds run on the same database, so the second round also relies on the first having left
  // neither rows nor an open transaction.
  for (TransactionKind kind : {TransactionKind::Deferred, TransactionKind::Immediate}) {
    base::Result<int> result =
        with_transaction(conn_, kind, [&](SqliteConnection&) -> base::Result<int> {
          EXPECT_TRUE(insert_setting("a").has_value());
          EXPECT_TRUE(insert_setting("b").has_value());
          return StoreError::invalid("the work refused").to_error();
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(testing::store_error_of(result.error()), StoreError::invalid("the work refused"));
    EXPECT_EQ(count_settings(), 0);
    EXPECT_FALSE(conn_.in_transaction());
  }
}

TEST_F(TransactionTest, SucceedingWorkIsCommittedAndItsValueReturned) {
  base::Result<int> result =
      with_immediate_transaction(conn_, [&](SqliteConnection&) -> base::Result<int> {
        // The Result<void> cannot be returned as a Result<int>, so its error is moved out and
        // becomes the failure of the outer result.
        if (base::Result<void> done = insert_setting("a"); !done) {
          return std::move(done.error());
        }
        return 7;
      });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(count_settings(), 1);
  EXPECT_FALSE(conn_.in_transaction());
}

// A transaction begun inside another is a step of it: a failed step undoes only its own rows
// and leaves the outer transaction open, and a step's rows are stored only by the outer commit.
TEST_F(TransactionTest, ATransactionInsideAnotherIsAStepThatTheOuterCommitStores) {
  // The failing round comes first because it leaves no rows. In the reverse order the committed
  // "b" would still be there and the count after the failing round would not be 0.
  for (const bool outer_fails : {true, false}) {
    SCOPED_TRACE(outer_fails ? "the outer work fails" : "the outer work succeeds");
    base::Result<void> outer =
        with_immediate_transaction(conn_, [&](SqliteConnection&) -> base::Result<void> {
          base::Result<void> failed =
              with_deferred_transaction(conn_, [&](SqliteConnection&) -> base::Result<void> {
                EXPECT_TRUE(insert_setting("a").has_value());
                return StoreError::invalid("the step refused").to_error();
              });
          EXPECT_FALSE(failed.has_value());
          // Checked while the outer work is still running: the failed step has lost its row but
          // must not have ended the transaction around it.
          EXPECT_TRUE(conn_.in_transaction());
          EXPECT_EQ(count_settings(), 0);
          // SQLite rejects a BEGIN inside an open transaction, so a nested call has to work as a
          // step even when the immediate kind is asked for.
          base::Result<void> stored = with_immediate_transaction(
              conn_, [&](SqliteConnection&) { return insert_setting("b"); });
          EXPECT_TRUE(stored.has_value());
          if (outer_fails) {
            return StoreError::invalid("the work refused").to_error();
          }
          return {};
        });
    EXPECT_EQ(outer.has_value(), !outer_fails);
    // The row "a" is undone with its step in both rounds, so the count depends on "b" alone: 0
    // after the outer rollback, 1 after the outer commit.
    EXPECT_EQ(count_settings(), outer_fails ? 0 : 1);
    EXPECT_FALSE(conn_.in_transaction());
  }
}

TEST_F(TransactionTest, FailedCommitIsADatabaseErrorAndLeavesTheConnectionUsable) {
  // Foreign keys checked only at COMMIT make the COMMIT itself fail while the transaction
  // stays open, which the rollback after it must end.
  base::Result<void> result =
      with_deferred_transaction(conn_, [&](SqliteConnection& conn) -> base::Result<void> {
        // SQLite switches this setting off again at the next COMMIT or ROLLBACK, so it is set
        // inside the transaction and does not leak into the later one.
        EXPECT_TRUE(conn.execute_script("PRAGMA defer_foreign_keys = ON").has_value());
        EXPECT_TRUE(insert_setting("a").has_value());
        // No network is called 'none', yet the insert itself succeeds because the check is
        // postponed. The work therefore reports success and the error can only come from the
        // COMMIT.
        return conn
            .query(
                "INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, version, "
                "created_ms) VALUES (?1, 'none', 'd', 'agent', 'member', 'h', 'o', 'a', 'v', 1)",
                base::Bytes{1})
            .execute();
      });
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(testing::store_error_of(result.error()).is<StoreError::Db>());
  EXPECT_EQ(testing::store_error_of(result.error()).to_string(),
            "database: FOREIGN KEY constraint failed");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count_settings(), 0);

  // If the failed commit had left its transaction open, this insert would be a mere step of it and
  // would not be committed by this call.
  EXPECT_TRUE(with_deferred_transaction(conn_, [&](SqliteConnection&) {
                return insert_setting("b");
              }).has_value());
  EXPECT_EQ(count_settings(), 1);
}

TEST_F(TransactionTest, BeginThatFindsTheWriteLockTakenFailsBeforeTheWorkRuns) {
  // Another connection holds the write lock; without a busy timeout the wait ends at once.
  SQLite::Database other = testing::raw_database(folder_.path() / "control.db");
  other.exec("BEGIN IMMEDIATE");
  // The timeout belongs to a connection, so it is cleared on the one that will wait and not on
  // `other`.
  ASSERT_TRUE(conn_.execute_script("PRAGMA busy_timeout = 0").has_value());

  bool ran = false;
  base::Result<int> result =
      with_immediate_transaction(conn_, [&](SqliteConnection&) -> base::Result<int> {
        // The immediate kind asks for the write lock at BEGIN, so the work must never start. A
        // deferred transaction would get as far as its first write before meeting the lock.
        ran = true;
        return 1;
      });
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(testing::store_error_of(result.error()).is<StoreError::Db>())
      << result.error().chain_text();
  EXPECT_EQ(testing::store_error_of(result.error()).to_string(), "database: database is locked");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(conn_.in_transaction());

  other.exec("ROLLBACK");
  EXPECT_TRUE(with_immediate_transaction(conn_, [&](SqliteConnection&) {
                return insert_setting("a");
              }).has_value());
  EXPECT_EQ(count_settings(), 1);
}

TEST_F(TransactionTest, AbandonedTransactionIsRolledBack) {
  // The exception must reach the caller unchanged, with the rollback done while the stack unwinds.
  // The cast discards a result that is never produced.
  EXPECT_THROW(
      static_cast<void>(with_deferred_transaction(conn_,
                                                  [&](SqliteConnection&) -> base::Result<void> {
                                                    EXPECT_TRUE(insert_setting("a").has_value());
                                                    throw std::runtime_error("abandoned");
                                                  })),
      std::runtime_error);
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count_settings(), 0);
}

TEST_F(TransactionTest, SignedNetworksRefuseChangesByTheControlPlane) {
  // Apart from id and name the two networks differ only in the trust row, which is what makes the
  // first one count as signed.
  ASSERT_TRUE(conn_
                  .execute_script(R"sql(
    INSERT INTO networks (id, name, created_ms) VALUES ('aaaaaaaaaaaaaaaa', 'signed', 1),
                                                       ('bbbbbbbbbbbbbbbb', 'plain', 1);
    INSERT INTO trust (network, document, directory) VALUES ('aaaaaaaaaaaaaaaa', X'00', X'');
  )sql")
                  .has_value());

  EXPECT_EQ(has_signed_rules(store_, "aaaaaaaaaaaaaaaa"), base::Result<bool>(true));
  EXPECT_EQ(has_signed_rules(store_, "bbbbbbbbbbbbbbbb"), base::Result<bool>(false));
  // The guard takes the connection and not the store, so it can run inside a transaction on the
  // same connection as the change it protects.
  EXPECT_TRUE(refuse_if_signed(conn_, "bbbbbbbbbbbbbbbb").has_value());
  base::Result<void> refused = refuse_if_signed(conn_, "aaaaaaaaaaaaaaaa");
  ASSERT_FALSE(refused.has_value());
  const std::string text = testing::store_error_of(refused.error()).to_string();
  EXPECT_TRUE(testing::store_error_of(refused.error()).is<StoreError::Invalid>());
  // The length and the ending together pin the message without repeating it, so rewording it means
  // updating both.
  EXPECT_EQ(text.size(), 168u);
  EXPECT_TRUE(text.ends_with("an admin's device")) << text;
}

} // namespace
} // namespace quorvel::control::detail
