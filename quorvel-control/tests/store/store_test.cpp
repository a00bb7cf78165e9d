/*
 * Opens real database files through open_store or must_open and then examines them from outside,
 * with raw SQLite connections, schema and row dumps and file modes, so that what is on disk is
 * judged and not only what the store reports. The later tests add concurrency: a forked process
 * holds the write lock while another thread opens the store, and a writer is killed in the middle
 * of a transaction. BusyWaitWatch supports the first of these by reporting when a connection
 * starts to sleep, which replaces guessed delays. Files live in a TempFolder declared before the
 * stores, so each store closes before its folder goes away.
 */
#include "quorvel/control/store/store.h"

#include "../store_test_support.h"
#include "store/schema.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::control {
namespace {

using base::testing::TempFolder;
using testing::describe_schema;
using testing::dump_rows;
using testing::kill_writer_when_ready;
using testing::make_older_file;
using testing::must_open;
using testing::raw_database;
using testing::read_fixture;

namespace fs = std::filesystem;

// The mask keeps the set-user-ID, set-group-ID and sticky bits beside the nine permission bits, so
// a comparison with 0600 also fails when one of those is set. A failed stat is recorded as a test
// failure and yields 0, because info starts zeroed.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(Store, NewFileGetsTheWholeSchemaAndOpensAgainUnchanged) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  {
    // The inner scope closes the store before the file is inspected, so the dumps below see the
    // state left after a complete open and close.
    Store store = must_open(path);
  }
  EXPECT_EQ(describe_schema(path), read_fixture("control_db_schema.txt"));
  // Taken after the first opening, so the later comparison fails if the second opening adds, drops
  // or rewrites a row.
  const std::string rows = dump_rows(path);
  {
    Store store = must_open(path);
  }
  EXPECT_EQ(describe_schema(path), read_fixture("control_db_schema.txt"));
  EXPECT_EQ(dump_rows(path), rows);
}

TEST(Store, FileOfEveryOlderStepOpensToTheSameSchema) {
  TempFolder folder;
  const fs::path fresh = folder.path() / "fresh.db";
  {
    Store store = must_open(fresh);
  }
  const std::string want = describe_schema(fresh);

  // The bound is inclusive: with N column migrations there are N + 1 older files, from one with
  // none of the added columns to one that already has them all. Each gets its own path, so no
  // round sees a file that an earlier one upgraded.
  for (std::size_t steps = 0; steps <= detail::column_migrations().size(); ++steps) {
    SCOPED_TRACE("file with " + std::to_string(steps) + " added columns");
    const fs::path path = folder.path() / ("step-" + std::to_string(steps) + ".db");
    make_older_file(path, steps);
    {
      Store store = must_open(path);
    }
    EXPECT_EQ(describe_schema(path), want);

    SQLite::Database db = raw_database(path);
    // Rows older than a column take its default: old devices count as approved, old networks
    // follow the dev channel, keep activity and report connections, old rules allow access.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM devices WHERE approved = 1").getInt(), 4);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM networks WHERE update_channel = 'dev' AND "
                            "keep_activity_days = 0 AND reports = 1 AND map_size = 50")
                  .getInt(),
              2);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM rules WHERE ports != ''").getInt(), 0);
    // IS NOT compares NULL as an ordinary value. With != a row whose stored_ms was left NULL would
    // give NULL, go uncounted and let a missing backfill pass.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM audit WHERE stored_ms IS NOT time_ms").getInt(),
              0);
    // Keys that make admins are single-use and expire; the others survive.
    EXPECT_EQ(db.execAndGet("SELECT group_concat(hex(substr(hash, 1, 1)), ',') FROM "
                            "(SELECT hash FROM join_keys ORDER BY hash)")
                  .getString(),
              "A3,A4");

    // The upgrade has already happened here, so this dump is the baseline for a second opening,
    // which must not apply any conversion or repair twice.
    const std::string rows = dump_rows(path);
    {
      Store store = must_open(path);
    }
    EXPECT_EQ(dump_rows(path), rows);
  }
}

TEST(Store, DatabaseFilesAreTheOwnersAlone) {
  TempFolder folder;
  const fs::path made = folder.path() / "state" / "control.db";
  {
    Store store = must_open(made);
    // The modes are read while the store is open, because SQLite normally deletes the -wal and
    // -shm files when the last connection closes.
    EXPECT_EQ(mode_of(made.parent_path()), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(made.string() + suffix), 0600u) << suffix;
    }
  }

  // A file an older version left readable by others is narrowed at the next opening.
  const fs::path old = folder.path() / "old.db";
  make_older_file(old, 0);
  ::chmod(old.c_str(), 0644);
  // This store stays open through the loop for the same reason: the two side files have to exist
  // when their modes are read.
  Store store = must_open(old);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(old.string() + suffix), 0600u) << suffix;
  }
}

// A commit returns only once the log holds it on the disk, so an acknowledged change survives a
// power loss, not only a crash of the program.
TEST(Store, ConnectionWritesAheadAndFlushesEveryCommit) {
  TempFolder folder;
  Store store = must_open(folder.path() / "control.db");
  // The store's own connection is asked, since synchronous and foreign_keys are settings of a
  // connection and not of the file. A raw connection would report its own values.
  detail::SqliteConnection& conn = store.connection();
  EXPECT_EQ(conn.query("PRAGMA journal_mode").one(detail::read_text_column<0>).value(), "wal");
  // 2 is FULL.
  EXPECT_EQ(conn.query("PRAGMA synchronous").one(detail::read_integer_column<0>).value(), 2);
  EXPECT_EQ(conn.query("PRAGMA foreign_keys").one(detail::read_integer_column<0>).value(), 1);
}

TEST(Store, OpeningFailsWithADatabaseError) {
  TempFolder folder;
  const fs::path not_database = folder.path() / "notes.db";
  std::ofstream(not_database) << "these are notes, not a database, and long enough to be read";

  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  // The byte 0xff never occurs in UTF-8, so the first path is refused for its name alone, while
  // the second has a good name and bad content. Both must surface as the Db kind of StoreError.
  const Case cases[] = {
      {"path that is not UTF-8", folder.path() / "control-\xff.db",
       std::string(DB_PREFIX) + std::string(INVALID_PATH_TEXT)},
      {"file that is not a database", not_database, "database: file is not a database"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    base::Result<Store> store = open_store(test.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(testing::store_error_of(store.error()).is<StoreError::Db>());
    EXPECT_EQ(testing::store_error_of(store.error()).to_string(), test.want);
  }
}

TEST(Store, RemovingADeviceRemovesEverythingAboutIt) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  Store store = must_open(path);
  SQLite::Database db = raw_database(path);
  // SQLite leaves foreign keys off by default and the setting belongs to one connection. The
  // DELETE below runs on this raw connection, so without this line no dependent row would be
  // removed.
  db.exec("PRAGMA foreign_keys = ON");
  // Both devices get matching rows in each table, so the DELETE at the end of the script shows two
  // things at once: the rows of X'01' go and those of X'02' stay. Connection 1 joins the two
  // devices and connection 2 names only X'02', so connection 1 must vanish from both connection
  // tables, including the half recorded under the surviving device.
  db.exec(R"sql(
    INSERT INTO networks (id, name, created_ms) VALUES ('0a1b2c3d4e5f6071', 'office', 1);
    INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, version, created_ms)
      VALUES (X'01', '0a1b2c3d4e5f6071', 'gone', 'agent', 'member', 'h', 'linux', 'x', 'v', 1),
             (X'02', '0a1b2c3d4e5f6071', 'stays', 'agent', 'member', 'h', 'linux', 'x', 'v', 1);
    INSERT INTO device_tags VALUES (X'01', 'a'), (X'02', 'a');
    INSERT INTO subnet_offers (device, subnet, since_ms) VALUES (X'01', '10.0.0.0/8', 1),
                                                              (X'02', '10.0.0.0/8', 1);
    INSERT INTO exit_offers (device, since_ms) VALUES (X'01', 1), (X'02', 1);
    INSERT INTO https (device) VALUES (X'01'), (X'02');
    INSERT INTO https_serving VALUES (X'01', X'00', 1), (X'02', X'00', 1);
    INSERT INTO run_as_reports VALUES (X'01', X'00'), (X'02', X'00');
    INSERT INTO run_as_sealed VALUES (X'01', 'root', 1, X'00'), (X'02', 'root', 1, X'00');
    INSERT INTO connection_halves VALUES
      (X'01', 1, X'02', '0a1b2c3d4e5f6071', X'00', 0, 1, 1, NULL, 1),
      (X'02', 1, X'01', '0a1b2c3d4e5f6071', X'00', 0, 1, 1, NULL, 1),
      (X'02', 2, X'', '0a1b2c3d4e5f6071', X'00', 0, 1, 1, NULL, 1);
    INSERT INTO connection_log (network, a, b, time_ms, by, connection, way_before, way_after,
                                vpn_before, vpn_after) VALUES
      ('0a1b2c3d4e5f6071', X'01', X'02', 1, X'01', 1, X'00', X'00', 0, 0),
      ('0a1b2c3d4e5f6071', X'02', X'', 1, X'02', 2, X'00', X'00', 0, 0);
    DELETE FROM devices WHERE id = X'01';
  )sql");

  for (const char* table : {"device_tags", "subnet_offers", "exit_offers", "https", "https_serving",
                            "run_as_reports", "run_as_sealed"}) {
    SCOPED_TRACE(table);
    // Exactly one remaining row gives "02". A leftover row of the deleted device would add "01" to
    // the list, and an emptied table would give NULL, read here as an empty string.
    EXPECT_EQ(
        db.execAndGet(std::string("SELECT group_concat(hex(device)) FROM ") + table).getString(),
        "02");
  }
  EXPECT_EQ(db.execAndGet("SELECT group_concat(connection) FROM connection_halves").getInt(), 2);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(connection) FROM connection_log").getInt(), 2);
}

// While it lives, connections opened in this process use the default file system of SQLite with
// its sleep watched, so a test learns that a connection has begun to wait in the busy handler.
class BusyWaitWatch {
public:
  // Passing nullptr finds the current default file system. Members are initialised in declaration
  // order, so base_ is set before watched_ copies what it points to.
  BusyWaitWatch() : base_(sqlite3_vfs_find(nullptr)), watched_(*base_) {
    // The rest, its app data too, stays the base's: its methods read it.
    watched_.zName = "busy-wait-watch";
    watched_.xSleep = &BusyWaitWatch::sleep;
    // Set before registration, so the static callback finds an object as soon as SQLite can call
    // it.
    current_ = this;
    // The 1 makes this file system the default, which connections pick up when they open. One
    // opened before this object exists is not watched.
    EXPECT_EQ(sqlite3_vfs_register(&watched_, 1), SQLITE_OK);
  }
  // The base becomes the default again before the copy is unregistered. SQLite connections keep a
  // pointer to their file system, so those opened through watched_ have to be closed before this
  // object is destroyed.
  ~BusyWaitWatch() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&watched_);
    current_ = nullptr;
  }
  // SQLite holds the address of watched_ and current_ points to this object, so a copy would be
  // unregistered itself yet still undo the registration in its destructor.
  BusyWaitWatch(const BusyWaitWatch&) = delete;
  BusyWaitWatch& operator=(const BusyWaitWatch&) = delete;

  // Returns once a connection has slept in its wait, or `done` holds.
  void wait_for_sleep_or(const std::function<bool()>& done) {
    // The predicate runs with mutex_ held, so `done` must not call slept() or poke(), which lock
    // the same mutex. A sleep that happened before this call is noticed too, as slept_ stays true
    // once set.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slept_ || done(); });
  }
  bool slept() {
    std::scoped_lock lock(mutex_);
    return slept_;
  }
  // For `done` to be looked at again.
  void poke() {
    // The state read by `done` changes outside this mutex. Taking the lock before notifying means
    // the waiter is either already blocked or has yet to evaluate its predicate, so the wake-up
    // cannot fall between the two.
    std::scoped_lock lock(mutex_);
    changed_.notify_all();
  }

private:
  // SQLite calls this as a plain C function on the thread that is waiting, hence the static
  // pointer back to the object. The flag is raised before the real sleep, so the observer wakes
  // while the connection is still waiting, and the base method gets its own base_ instead of the
  // copy.
  static int sleep(sqlite3_vfs* /*vfs*/, int microseconds) {
    BusyWaitWatch* self = current_;
    {
      std::scoped_lock lock(self->mutex_);
      self->slept_ = true;
    }
    self->changed_.notify_all();
    return self->base_->xSleep(self->base_, microseconds);
  }

  static inline BusyWaitWatch* current_ = nullptr;
  sqlite3_vfs* base_;
  sqlite3_vfs watched_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool slept_ = false;
};

TEST(Store, SecondProcessWaitsForTheWriteLock) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  // Declared before the stores and the raw connection so that they open through the watched file
  // system and, as locals are destroyed in reverse order, close before it is unregistered.
  BusyWaitWatch watch;
  Store store = must_open(path);

  // One pipe for each direction: the child reports on `locked` that it has the lock, and the
  // parent says on `release` that it may commit.
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Another process holds the write lock, as a command beside the server does, until told.
    ::close(locked[0]);
    ::close(release[1]);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once, so the byte sent afterwards proves that the lock is
    // held.
    db.exec("BEGIN IMMEDIATE");
    db.exec("INSERT INTO settings (key, value) VALUES ('other', 'process')");
    (void)!::write(locked[1], "x", 1);
    // The read blocks until the parent writes or closes its end. As the child closed its own copy
    // of the write end, a parent that dies early also ends the wait.
    char byte = 0;
    (void)!::read(release[0], &byte, 1);
    db.exec("COMMIT");
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char byte = 0;
  // The parent has closed its copy of the write end, so a child that dies before taking the lock
  // makes this read return 0 and fail the assertion instead of blocking forever.
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  ::close(locked[0]);

  // Opening writes (the closing script and the repairs), so a store opened while the lock is
  // held waits for it instead of failing.
  std::atomic<bool> released = false;
  // Only the two flags used while both threads run are atomic. The plain bool and the optional are
  // written by the opening thread and read after join, which orders those accesses.
  std::atomic<bool> returned = false;
  bool returned_after_release = false;
  std::optional<base::Result<Store>> beside;
  std::thread opening([&] {
    beside.emplace(open_store(path));
    // `released` is set before the byte that lets the child commit, so an opening that really
    // waited for the lock must find it true here.
    returned_after_release = released.load();
    returned = true;
    watch.poke();
  });
  // Waiting for either event keeps the test from hanging when the opening returns without ever
  // sleeping; `waited` is then false and the expectation reports it.
  watch.wait_for_sleep_or([&] { return returned.load(); });
  const bool waited = watch.slept() && !returned;
  released = true;
  (void)!::write(release[1], "x", 1);
  ::close(release[1]);
  opening.join();
  EXPECT_TRUE(waited) << "the opening did not wait for the lock";
  EXPECT_TRUE(returned_after_release) << "the opening returned while the lock was held";
  ASSERT_TRUE(beside->has_value()) << beside->error().chain_text();

  base::Result<std::int64_t> written =
      store.connection()
          .query("INSERT INTO settings (key, value) VALUES (?1, ?2)", "this", "process")
          .run();
  ASSERT_TRUE(written.has_value()) << written.error().chain_text();
  SQLite::Database db = raw_database(path);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The sorted subquery fixes the order of the joined keys. Finding both shows that neither
  // process's write was lost.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(key) FROM (SELECT key FROM settings WHERE key IN "
                          "('other', 'this') ORDER BY key)")
                .getString(),
            "other,this");
}

TEST(Store, WriterKilledInsideATransactionLeavesAllOrNoneOfIt) {
  TempFolder folder;
  const fs::path path = folder.path() / "control.db";
  {
    Store store = must_open(path);
  }
  constexpr int ROWS_PER_BATCH = 200;

  kill_writer_when_ready([&](const std::function<void()>& ready) {
    base::Result<Store> store = open_store(path);
    // The loop has no batch limit: once the store is open it writes until the process is killed.
    // ready() is called at batch 4, row 100, when batches 0 to 3 are committed and 100 rows of the
    // fifth are pending.
    for (int batch = 0; store; ++batch) {
      (void)detail::with_deferred_transaction(
          store->connection(), [&](detail::SqliteConnection& conn) -> base::Result<void> {
            for (int row = 0; row < ROWS_PER_BATCH; ++row) {
              // Half-way through the fifth batch.
              if (batch == 4 && row == ROWS_PER_BATCH / 2) {
                ready();
              }
              const std::string key = "batch" + std::to_string(batch) + ":" + std::to_string(row);
              if (base::Result<void> put =
                      conn.query("INSERT INTO settings (key, value) VALUES (?1, ?2)", key, key)
                          .execute();
                  !put) {
                return put;
              }
            }
            return {};
          });
    }
  });

  Store store = must_open(path);
  detail::SqliteConnection& conn = store.connection();
  EXPECT_EQ(conn.query("PRAGMA integrity_check").one(detail::read_text_column<0>).value(), "ok");
  // For 'batch4:100' the grouping key is 'batch4:', and the cast of '4:100' stops at the colon and
  // gives 4. The result is one row count per batch in numeric order.
  const std::vector<std::int64_t> counts =
      conn.query("SELECT COUNT(*) FROM settings WHERE key LIKE 'batch%' GROUP BY "
                 "substr(key, 1, instr(key, ':')) ORDER BY CAST(substr(key, 6) AS INTEGER)")
          .all(detail::read_integer_column<0>)
          .value();
  // The four batches before the kill, and the interrupted one whole or not at all.
  ASSERT_GE(counts.size(), 4u);
  // The highest batch number plus one equals the number of groups only when no batch in between is
  // missing: batches 0 to 4 give 4 + 1 = 5 groups.
  EXPECT_EQ(conn.query("SELECT MAX(CAST(substr(key, 6) AS INTEGER)) + 1 FROM settings WHERE key "
                       "LIKE 'batch%'")
                .one(detail::read_integer_column<0>)
                .value(),
            static_cast<std::int64_t>(counts.size()));
  for (std::int64_t count : counts) {
    EXPECT_EQ(count, ROWS_PER_BATCH);
  }
}

} // namespace
} // namespace quorvel::control
