/*
 * Tests the serving side of the control plane, both as a whole through `run_server` and one
 * background task at a time. Time comes from a manual clock that the tests move forward, so
 * periods and timeouts pass without real waiting, while sockets, the database file and the thread
 * pool are real. The tests wait for an effect by polling with `eventually`, and use the number of
 * waits pending on the clock to know that a task has finished a pass. Servers are started with
 * `base::spawn` or handed straight to the test runner, depending on whether something must happen
 * beside them.
 */
#include "quorvel/control/main/serving.h"

#include "../eventually.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/program/control_texts.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/store/machine_secret_seal.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/testing/temp_folder.h"

#include "quorvel/base/runtime.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// Served only because a test passes a route for it in `extra_routes`.
constexpr std::string_view TEST_PROTOCOL = "quorvel/test/1";

// Takes every connection and counts them.
class CountingHandler : public transport::ProtocolHandler {
public:
  // Counts before waiting, so a test sees the connection while it is still open. The handler then
  // stays until the connection closes; returning earlier would end its hold on the connection.
  asio::awaitable<base::Result<void>> accept(transport::Connection connection) override {
    ++accepted;
    (void)co_await connection.closed();
    co_return base::ok();
  }
  // Atomic so that a test can poll it whatever thread the handler runs on.
  std::atomic<int> accepted = 0;
};

using testing::eventually;

TEST(BannerLines, RelaysWithoutKeysOrThePublicDefaults) {
  const crypto::EndpointId id = mesh::DeviceKey::generate().value().id();
  const std::string serving =
      fmt::format("quorvel-control 0.5.0-beta (build 314) serving as {}", id.to_string());
  EXPECT_EQ(banner_lines(id, "/s/control.db", {}),
            (std::vector<std::string>{serving, "registry: /s/control.db",
                                      std::string(BANNER_PUBLIC_RELAYS)}));
  EXPECT_EQ(banner_lines(id, "/s/control.db", {"https://a.example/#secret", "https://b.example"}),
            (std::vector<std::string>{serving, "registry: /s/control.db",
                                      "relays: https://a.example/, https://b.example"}));
}

// Holds what a server needs to run in a temporary folder. Members are destroyed in reverse order,
// so the pool's threads are joined before the io_context goes, and the folder is removed last,
// after everything that may have the database open.
class ServingTest : public ::testing::Test {
protected:
  base::testing::TempFolder folder_;
  std::filesystem::path db_ = folder_.path() / "control.db";
  // Before the io_context: a task that outlives its test is destroyed with the io_context and
  // leaves its wait on the clock then.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  mesh::DeviceKey key_ = mesh::DeviceKey::generate().value();
};

// Takes a server through its whole life: start, first passes of the background tasks, one served
// and one refused connection, stop. The results are checked after the event loop has ended, when
// nothing writes any more.
TEST_F(ServingTest, RoutesByProtocolSavesAddressesOnceAndStopsCleanly) {
  auto handler = std::make_shared<CountingHandler>();
  // A timer that never expires serves as the stop signal: cancelling it completes the wait. With
  // `as_tuple` the cancellation arrives as a value instead of an exception, so the stop counts as
  // an ordinary return.
  asio::steady_timer stop(io_, asio::steady_timer::time_point::max());
  // Filled by the callback once the node serves. The copy is kept beyond the server's end so that
  // the test can still ask its endpoint whether it was closed.
  std::optional<mesh::MeshNode> serving;
  ServeRun serve;
  serve.runtime.clock = &clock_;
  serve.extra_routes = {{std::string(TEST_PROTOCOL), handler}};
  serve.stop_requested = [&stop]() -> asio::awaitable<void> {
    co_await stop.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  serve.serving = [&serving](const mesh::MeshNode& node) {
    serving = node;
  };

  const std::filesystem::path banner = folder_.path() / "banner.txt";
  // The server writes its banner to this descriptor, which the test owns and closes after the run,
  // before reading the file.
  serve.output = ::open(banner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // A connection-log entry of long ago, for the housekeeping's first pass.
  (void)open_store(db_).value();
  // Opened for writing without the flag to create, so it relies on the store opened just above
  // having made the file and its tables. The time of 1 ms after the epoch puts the entry far
  // beyond any retention period.
  SQLite::Database(db_.string(), SQLite::OPEN_READWRITE)
      .exec("INSERT INTO connection_log (network, a, b, time_ms, by, connection, way_before, "
            "way_after, vpn_before, vpn_after) VALUES ('0a1b2c3d4e5f6071', X'01', X'02', 1, "
            "X'01', 1, X'', X'', 0, 0)");
  // Opens a new read-only connection on each call, so it counts what has been committed to the
  // file.
  const auto log_entries = [this] {
    return SQLite::Database(db_.string())
        .execAndGet("SELECT COUNT(*) FROM connection_log")
        .getInt();
  };
  std::optional<base::Result<void>> ended;
  // Only queues the server: it starts to run when the event loop is driven further down, side by
  // side with the scenario. `ended` stays empty until the server returns, which tells "still
  // running" from "failed".
  base::spawn(io_.get_executor(), "server", run_server(key_, db_, pool_, serve),
              [&ended](base::Result<void> result) { ended = std::move(result); });

  // A coroutine cannot use the ASSERT macros, which contain a plain `return`. Conditions are
  // therefore expected first and then tested again, with `co_return` where going on would
  // dereference nothing.
  auto scenario = [&]() -> asio::awaitable<void> {
    // No relay is set, so none comes: the online wait ends on the clock.
    EXPECT_TRUE(co_await eventually([&] {
      // The clock moves one second per poll, and only until the node serves. From then on it
      // stands still, so what the scenario sees afterwards cannot come from a later periodic pass.
      if (!serving) {
        clock_.advance(std::chrono::seconds(1));
      }
      return serving.has_value();
    }));
    if (!serving) {
      co_return;
    }
    transport::Endpoint server = serving->endpoint;

    // The first passes of the housekeeping and of the saving run at once.
    ControlAddrs expected = control_addrs_of(co_await server.addresses());
    // With an empty set the comparison below would prove little.
    EXPECT_FALSE(expected.ips.empty());
    // Both effects are read through fresh connections until they appear: the saved addresses equal
    // the endpoint's own, and the old log entry is gone.
    EXPECT_TRUE(co_await eventually([&] {
      Store store = open_store(db_).value();
      return get_control_addrs(store).value() == expected && log_entries() == 0;
    }));
    auto client_key = transport::SecretKey::generate().value();
    auto client =
        transport::Endpoint::bind(co_await asio::this_coro::executor, std::move(client_key),
                                  transport::testing::loopback_config({}));
    EXPECT_TRUE(client);
    if (!client) {
      co_return;
    }
    // Only the port of each bound IPv4 address is used, joined to the loopback address, because a
    // socket may be bound to an address that cannot be dialled, such as 0.0.0.0.
    std::vector<sys::SocketAddress> at;
    for (const sys::SocketAddress& bound : server.local_addresses()) {
      if (bound.ip.is_v4()) {
        at.push_back({base::IpAddress::loopback(base::IpFamily::V4), bound.port});
      }
    }
    // The route the caller gave serves its id.
    std::vector<std::string> test_protocol = {std::string(TEST_PROTOCOL)};
    std::vector<std::string> unknown_protocol = {std::string("quorvel/unknown/1")};
    auto routed = co_await client->connect(key_.id(), at, test_protocol);
    EXPECT_TRUE(routed) << (routed ? "" : routed.error().chain_text());
    // The client's connect can return before the server has called the handler, hence the wait.
    EXPECT_TRUE(co_await eventually([&] { return handler->accepted == 1; }));
    // An id the node does not serve is refused.
    auto unknown = co_await client->connect(key_.id(), at, unknown_protocol);
    EXPECT_FALSE(unknown);
    // Still the one connection from before: the refused one never came to this handler.
    EXPECT_EQ(handler->accepted, 1);
    co_await client->close();

    stop.cancel();
    // The clock is not advanced here, so the shutdown has to finish without any timeout running
    // out.
    EXPECT_TRUE(co_await eventually([&] { return ended.has_value(); }));
  };
  transport::testing::run(io_, scenario());
  ::close(serve.output);
  std::ifstream file(banner);
  std::string out{std::istreambuf_iterator<char>(file), {}};

  // Stops the test before the two optionals are dereferenced below, in case the scenario gave up
  // early.
  ASSERT_TRUE(ended && serving);
  EXPECT_TRUE(*ended) << ended->error().chain_text();
  // Comparing the whole file shows that the banner was written once and that nothing else went to
  // this output.
  EXPECT_EQ(out, fmt::format("{}\n", fmt::join(banner_lines(key_.id(), db_, {}), "\n")));
  EXPECT_TRUE(serving->endpoint.is_closed());
  SQLite::Database db(db_.string());
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// Runs the address saving alone, without a server. Each pass ends with the task waiting on the
// clock, which is the moment at which the test may look at the store.
TEST_F(ServingTest, SavesAddressesAtOnceAndThenOnlyWhenTheyChange) {
  auto scenario = [&]() -> asio::awaitable<void> {
    auto opened = open_store(db_);
    EXPECT_TRUE(opened);
    auto key = transport::SecretKey::generate().value();
    auto endpoint = transport::Endpoint::bind(co_await asio::this_coro::executor, std::move(key),
                                              transport::testing::loopback_config({}));
    EXPECT_TRUE(opened && endpoint);
    if (!opened || !endpoint) {
      co_return;
    }
    // The store is shared with the task, whose database work goes through a strand on the pool.
    // The test calls the store directly, which is sound only while the task is parked and has no
    // work under way.
    ServedStore store{std::make_shared<Store>(std::move(*opened)),
                      asio::make_strand(pool_.get_executor())};
    base::StopSource tasks(co_await asio::this_coro::executor);
    tasks.spawn("saving", run_save_control_addrs(*endpoint, store, clock_));

    // Parked on the clock: a pass has ended.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    ControlAddrs expected = control_addrs_of(co_await endpoint->addresses());
    EXPECT_EQ(expected.ips.size(), 1u);
    EXPECT_EQ(get_control_addrs(*store.store).value(), expected);

    // Unchanged addresses are not written again, pass after pass.
    EXPECT_TRUE(put_setting(*store.store, "control_addrs", "sentinel"));
    for (int pass = 0; pass < 2; ++pass) {
      clock_.advance(SAVE_ADDRS_PERIOD);
      EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    }
    EXPECT_EQ(get_setting(*store.store, "control_addrs").value(), "sentinel");

    // The task uses the endpoint, so it is stopped before the endpoint is closed.
    co_await tasks.stop(clock_, std::chrono::seconds(1));
    co_await endpoint->close();
  };
  transport::testing::run(io_, scenario());
}

// A last-seen time is first kept in memory and reaches the database on the next pass of the
// writing task. The test watches the row through a second connection, which sees only what was
// really written.
TEST_F(ServingTest, KeptLastSeenTimesAreWrittenEverySecond) {
  auto scenario = [&]() -> asio::awaitable<void> {
    ServedStore store{std::make_shared<Store>(open_store(db_).value()),
                      asio::make_strand(pool_.get_executor())};
    SQLite::Database db(db_.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO networks (id, name, created_ms) VALUES ('n1', 'office', 1)");
    // The id is 32 bytes of 01, the same as the array filled with 1 below; the two must agree or
    // the time would belong to no device.
    db.exec(
        "INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, version, "
        "created_ms) VALUES (X'0101010101010101010101010101010101010101010101010101010101010101'"
        ", 'n1', 'box', 'agent', 'member', 'box', 'linux', 'x86_64', '1.0', 1)");
    proto::EndpointId::Array bytes{};
    bytes.fill(1);
    auto last_seen = [&] {
      // A device never seen has NULL here and reads as 0. Without a WHERE the query relies on
      // there being a single device.
      return db.execAndGet("SELECT IFNULL(last_seen_ms, 0) FROM devices").getInt64();
    };
    base::StopSource tasks(co_await asio::this_coro::executor);
    tasks.spawn("last seen", run_write_last_seen(store, clock_));
    // Lets the task's first pass end before the time is set; otherwise that pass could write it at
    // once and the check for 0 would fail by chance.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    EXPECT_TRUE(set_device_last_seen(*store.store, proto::EndpointId(bytes), 5000));
    EXPECT_EQ(last_seen(), 0);
    clock_.advance(LAST_SEEN_PERIOD);
    EXPECT_TRUE(co_await eventually([&] { return last_seen() == 5000; }));
    co_await tasks.stop(clock_, std::chrono::seconds(1));
  };
  transport::testing::run(io_, scenario());
}

// Starts and stops a server for each setting and compares all of its standard error, so an
// unexpected extra warning fails as well.
TEST_F(ServingTest, PrintedSignInCodesAreWarnedOfAtTheStart) {
  struct Case {
    std::optional<EmailConfig> email;
    std::string warns;
  };
  // The third value of `EmailConfig` asks for printed codes. It leads to the warning only without
  // a mail server: with one configured, the same value stays silent.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {EmailConfig{std::nullopt, {}, true},
       std::string("warning: sign-in codes are printed in this output instead of mailed; anyone "
                   "who can read them can sign in as anybody") +
           "\n"},
      {EmailConfig{Smtp{"mail.example", 465, "u", "", "f@example.com"}, {}, true}, ""},
  };
  for (const Case& c : cases) {
    {
      // The block closes this store before the server opens the same file.
      Store store = open_store(db_).value();
      auto seal = MachineSecretSeal::open_key(folder_.path()).value();
      ASSERT_TRUE(set_email_settings(store, c.email, seal));
    }
    ServeRun serve;
    serve.runtime.clock = &clock_;
    serve.output = -1;
    // Returns at once, so the server stops as soon as it asks whether to.
    serve.stop_requested = []() -> asio::awaitable<void> {
      co_return;
    };
    ::testing::internal::CaptureStderr();
    std::optional<base::Result<void>> ended;
    base::spawn(io_.get_executor(), "server", run_server(key_, db_, pool_, serve),
                [&ended](base::Result<void> result) { ended = std::move(result); });
    // Keeps the clock moving until the server has ended, since with no relay set its wait to come
    // online ends only on the clock.
    auto online = [&]() -> asio::awaitable<bool> {
      co_return co_await eventually([&] {
        clock_.advance(std::chrono::seconds(1));
        return ended.has_value();
      });
    };
    EXPECT_EQ(transport::testing::run(io_, online()), std::optional<bool>(true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warns);
  }
}

TEST_F(ServingTest, AStoreThatCannotBeOpenedEndsBeforeBinding) {
  // A folder in the place of the database file is something SQLite cannot open, whatever rights
  // the user running the tests has.
  std::filesystem::create_directories(db_);
  bool served = false;
  ServeRun serve;
  serve.runtime.clock = &clock_;
  serve.serving = [&served](const mesh::MeshNode&) {
    served = true;
  };
  // Two layers: the outer value is missing when the run did not end, the inner one is the server's
  // own result. No stop is ever requested, so the server has to end by its own error.
  auto ended = transport::testing::run(io_, run_server(key_, db_, pool_, serve));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(served);
}

TEST_F(ServingTest, AMissingFileOfProviderAuthoritiesEndsBeforeBinding) {
  bool served = false;
  ServeRun serve;
  serve.runtime.clock = &clock_;
  // Lies in the temporary folder, where no such file was made.
  serve.provider_roots = db_.parent_path() / "no-such-ca.pem";
  serve.serving = [&served](const mesh::MeshNode&) {
    served = true;
  };
  auto ended = transport::testing::run(io_, run_server(key_, db_, pool_, serve));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().chain_text(), "the identity providers' authorities: " +
                                             serve.provider_roots->string() + " is not a file");
  EXPECT_FALSE(served);
}

} // namespace
} // namespace quorvel::control
