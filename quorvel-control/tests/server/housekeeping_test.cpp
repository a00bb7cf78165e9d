/*
 * Runs the hourly housekeeping task on a manual clock and checks what it removes, what it logs and
 * when it runs again. Each test fills the tables through the fixture's db_, then hands
 * run_housekeeping a scenario, which starts once the first pass has ended. The scenario moves the
 * clock on and waits for the task to sleep again before it looks at the tables. The log captured
 * from standard error shows the order of the steps within a pass, activity before the connection
 * map.
 */
#include "quorvel/control/server/housekeeping.h"

#include "activity/activity_cuts.h"

#include "../eventually.h"

#include "../activity_fixture.h"

#include "quorvel/control/networks/store/connection_map.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HOME;
using testing::OFFICE;

using detail::DAY_MS;

using testing::eventually;

// The office keeps its activity for 30 days, the home network for ever. The housekeeping runs
// on a store of its own over the fixture's file, on the manual clock, and what the control
// plane logs at info level is captured.
class HousekeepingTest : public testing::ActivityTest {
protected:
  void SetUp() override {
    ActivityTest::SetUp();
    exec("UPDATE networks SET keep_activity_days = 30 WHERE id = '" + std::string(OFFICE) + "'");
    // The test runner sets up logging once, at its first run: before the filter here.
    transport::testing::init_test_logging();
    // The level is fixed at error and the variable named here is not meant to exist, so the
    // environment does not decide what is captured.
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    // Info is let through for quorvel_control alone; other parts log errors only, which lets a
    // test compare the whole capture with an empty string.
    base::log::set_filter(*base::log::Filter::parse("error,quorvel_control=info"));
  }
  // Logging is global to the process, so it is set up anew for the tests that follow.
  void TearDown() override { base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"}); }

  // A half of the machine's connection `connection`, received at `received_ms`.
  void add_half(std::int64_t connection, std::uint64_t received_ms) {
    // The one time goes into both received_ms and since_ms, through the shared ?4.
    SQLite::Statement insert(db_, "INSERT INTO connection_halves (sender, connection, other, "
                                  "network, half, closed, received_ms, since_ms, stream) VALUES "
                                  "(?1, ?2, X'', ?3, X'00', 0, ?4, ?4, 1)");
    const proto::EndpointId sender = testing::sender_keys().id();
    insert.bind(1, sender.bytes().data(), static_cast<int>(sender.bytes().size()));
    insert.bind(2, connection);
    insert.bind(3, std::string(OFFICE));
    insert.bind(4, static_cast<std::int64_t>(received_ms));
    insert.exec();
  }
  // Only the network and the time matter to these tests; the other columns hold fixed filler.
  void add_log_entry(std::uint64_t time_ms) {
    SQLite::Statement insert(db_, "INSERT INTO connection_log (network, a, b, time_ms, by, "
                                  "connection, way_before, way_after, vpn_before, vpn_after) "
                                  "VALUES (?1, X'01', X'02', ?2, X'01', 1, X'', X'', 0, 0)");
    insert.bind(1, std::string(OFFICE));
    insert.bind(2, static_cast<std::int64_t>(time_ms));
    insert.exec();
  }

  // Starts the task, runs `scenario` once its first pass is parked on the clock, stops the
  // task, and gives what was logged meanwhile.
  std::string run_housekeeping(std::function<asio::awaitable<void>()> scenario) {
    ::testing::internal::CaptureStderr();
    // The lambda and the scenario capture by reference, which holds because run drives the body to
    // its end before this function returns.
    auto body = [&]() -> asio::awaitable<void> {
      base::StopSource tasks(co_await asio::this_coro::executor);
      tasks.spawn("housekeeping", run_hourly_housekeeping(served_, signer_, clock_));
      // Nothing of the scenario may run before this, or it would look at the tables while the
      // first pass is still changing them.
      EXPECT_TRUE(co_await parked());
      co_await scenario();
      // The task is asleep on the manual clock here, so stopping has to wake it from that wait;
      // none may be left running.
      EXPECT_EQ(co_await tasks.stop(clock_, 1s), 0u) << "ends at its wait";
    };
    transport::testing::run(io_, body());
    return ::testing::internal::GetCapturedStderr();
  }

  // The task has ended a pass and sleeps.
  asio::awaitable<bool> parked() {
    // This counts on the housekeeping being the only one that waits on clock_.
    return eventually([this] { return clock_.pending_waits() == 1; });
  }
  // The same, with `halves` connection halves left.
  asio::awaitable<bool> parked_with(std::int64_t halves) {
    // The count alone could already hold in the middle of a pass, so the task must be asleep again
    // as well.
    return eventually([this, halves] {
      return count_rows("connection_halves") == halves && clock_.pending_waits() == 1;
    });
  }

  // The time of the first pass.
  std::uint64_t now_ms() const { return clock_.unix_time_ms(); }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  base::ManualClock clock_;
  // A second store on the fixture's file, used by the task through its own strand, while the tests
  // read and write through db_.
  ServedStore served_{std::make_shared<Store>(testing::must_open(path_)),
                      asio::make_strand(pool_.get_executor())};
  std::shared_ptr<const mesh::SigningKeys> signer_ =
      std::make_shared<const mesh::SigningKeys>(mesh::testing::device_keys(74));
};

// Gives the position so that callers can compare the order of two lines. When the part is missing,
// the failure prints the whole text that was searched.
std::size_t position_of(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << "no \"" << part << "\" in:\n" << text;
  return at;
}

TEST_F(HousekeepingTest, TrimsActivityThenTheMapAtOnceAndAgainAnHourAfterThePass) {
  // The clock moves only when a test advances it, so the time read here is also the time of the
  // first pass.
  const std::uint64_t now = now_ms();
  append(OFFICE, "changed settings", now - 40 * DAY_MS);
  append(HOME, "changed settings", now - 40 * DAY_MS);
  // These two lie on either side of the limit: the first is exactly MAP_KEPT_MS old and stays, the
  // second is a millisecond older and goes.
  add_half(1, now - MAP_KEPT_MS);
  add_half(2, now - MAP_KEPT_MS - 1);
  add_log_entry(now - MAP_KEPT_MS - 1);

  const std::string logged = run_housekeeping([&]() -> asio::awaitable<void> {
    // The first pass, at once: the removed record is noted in the office's log, signed.
    const std::vector<testing::StoredRow> office = rows(OFFICE);
    // One row again, but not the same one: the old record went and the note about its removal
    // came, which the time of the pass shows.
    EXPECT_EQ(office.size(), 1u);
    if (!office.empty()) {
      EXPECT_EQ(office[0].record.time_ms, now);
      EXPECT_FALSE(office[0].sig.empty());
    }
    EXPECT_EQ(rows(HOME).size(), 1u) << "kept for ever";
    EXPECT_EQ(count_rows("connection_halves"), 1) << "a half exactly a week old stays";
    EXPECT_EQ(count_rows("connection_log"), 0);

    // The next pass comes an hour after the first ended, not before.
    clock_.advance(HOUSEKEEPING_PERIOD - 1ms);
    // The task never woke, so this holds at once; the row count after it shows that no pass was
    // made.
    EXPECT_TRUE(co_await parked());
    EXPECT_EQ(count_rows("connection_halves"), 1);
    // This last millisecond completes the hour. Half 1, which was just at the limit in the first
    // pass, is now an hour past it and goes.
    clock_.advance(1ms);
    EXPECT_TRUE(co_await parked_with(0));
  });

  // Activity first, then the map; the home network never shows.
  const std::size_t activity =
      position_of(logged, fmt::format("INFO quorvel_control: {} network={} removed=1\n",
                                      OLD_ACTIVITY_REMOVED, OFFICE));
  // The 2 counts both tables together: half 2 and the log entry.
  const std::size_t map = position_of(
      logged,
      std::string("INFO quorvel_control: old connections removed from the map removed=2\n"));
  EXPECT_LT(activity, map);
  position_of(
      logged,
      std::string("INFO quorvel_control: old connections removed from the map removed=1\n"));
  EXPECT_EQ(logged.find(HOME), std::string::npos) << logged;
}

TEST_F(HousekeepingTest, PassesThatRemoveNothingLogNothing) {
  const std::uint64_t now = now_ms();
  // Recent activity of the office; the home network's keeps, however old.
  append(OFFICE, "changed settings", now - 29 * DAY_MS);
  append(HOME, "changed settings", 1);
  add_half(1, now - DAY_MS);
  add_log_entry(now - DAY_MS);

  const std::string logged = run_housekeeping([&]() -> asio::awaitable<void> {
    // Allows a second pass. The office's record is then 29 days and an hour old, still short of 30
    // days.
    clock_.advance(HOUSEKEEPING_PERIOD);
    EXPECT_TRUE(co_await parked());
    co_return;
  });

  EXPECT_EQ(logged, "");
  EXPECT_EQ(rows(OFFICE).size(), 1u);
  EXPECT_EQ(rows(HOME).size(), 1u);
  EXPECT_EQ(count_rows("connection_halves"), 1);
  EXPECT_EQ(count_rows("connection_log"), 1);
}

TEST_F(HousekeepingTest, NetworksThatCannotBeListedStillLeaveTheMapPrunedPassAfterPass) {
  const std::uint64_t now = now_ms();
  append(OFFICE, "changed settings", now - 40 * DAY_MS);
  add_half(1, now - MAP_KEPT_MS - 1);
  // Without the column, reading the networks fails although the rest of the database still works.
  exec("ALTER TABLE networks DROP COLUMN keep_activity_days");

  const std::string logged = run_housekeeping([&]() -> asio::awaitable<void> {
    EXPECT_EQ(count_rows("connection_halves"), 0);
    // Added while the task sleeps, so only the second pass can remove it; that proves the failure
    // did not end the task.
    add_half(2, now - MAP_KEPT_MS - 1);
    clock_.advance(HOUSEKEEPING_PERIOD);
    EXPECT_TRUE(co_await parked_with(0));
  });

  const std::string warning = std::string("WARN quorvel_control: reading networks: ");
  const std::string removed =
      std::string("INFO quorvel_control: old connections removed from the map removed=1\n");
  const std::size_t first_warning = position_of(logged, warning);
  const std::size_t first_removed = position_of(logged, removed);
  EXPECT_LT(first_warning, first_removed);
  // The search starts behind the first pass's last line, so it can only find a warning of the
  // second pass. The next one starts a character further on so as not to find the same line again.
  EXPECT_NE(logged.find(warning, first_removed), std::string::npos) << "the next pass tries again";
  EXPECT_NE(logged.find(removed, first_removed + 1), std::string::npos) << logged;
  // The record is 40 days old, but without the list of networks nothing could be trimmed.
  EXPECT_EQ(rows(OFFICE).size(), 1u);
}

TEST_F(HousekeepingTest, ANetworkWhoseActivityCannotBeTrimmedLeavesTheOthersTrimmed) {
  const std::uint64_t now = now_ms();
  // No WHERE here: the home network gets the same 30 days, so that there is another network left
  // to trim.
  exec("UPDATE networks SET keep_activity_days = 30");
  append(OFFICE, "changed settings", now - 40 * DAY_MS);
  append(HOME, "changed settings", now - 40 * DAY_MS);
  add_half(1, now - MAP_KEPT_MS - 1);
  // Only deletes of the office's records are refused, so the home network's trimming can go
  // through.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON audit WHEN OLD.network = '" + std::string(OFFICE) +
       "' BEGIN SELECT RAISE(ABORT, 'the disk gave up'); END");

  // An empty scenario is enough, since run_housekeeping waits for the first pass by itself.
  const std::string logged = run_housekeeping([]() -> asio::awaitable<void> { co_return; });

  const std::size_t warning =
      position_of(logged, std::string("WARN quorvel_control: removing old activity: "));
  EXPECT_NE(logged.find("the disk gave up", warning), std::string::npos) << logged;
  position_of(logged, fmt::format("INFO quorvel_control: {} network={} removed=1\n",
                                  OLD_ACTIVITY_REMOVED, HOME));
  position_of(
      logged,
      std::string("INFO quorvel_control: old connections removed from the map removed=1\n"));
  // Had the note been stored without the delete there would be two rows, so a single one shows
  // that both were undone.
  EXPECT_EQ(rows(OFFICE).size(), 1u) << "nothing of the failed network's trimming stays";
  EXPECT_EQ(rows(HOME).size(), 1u) << "its old record went, its note came";
  // Guards the index below, as a failed EXPECT_EQ does not end the test.
  if (rows(HOME).size() == 1) {
    EXPECT_EQ(rows(HOME)[0].record.time_ms, now);
  }
}

} // namespace
} // namespace quorvel::control
