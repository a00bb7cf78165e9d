/*
 * Drives relay measurement, report building, the choice of a home relay and the reporter's loop
 * against fake relays, on a manual clock. The first two tests call functions directly with tables
 * of values; the others run coroutines on one io_context, where a relay's delay is a wait on that
 * clock. The fake's relay map is shared with the running reporter, so a scenario changes what the
 * next round finds by writing to it. The reporter's run() has to be spawned before a scenario
 * waits for a report by number, and close() ends both the loop and the waiters.
 */
#include "net_report/net_reporter.h"

#include "../address_text.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::transport::detail {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IpFamily;
using boost::system::error_code;
using Latencies = std::map<RelayUrl, std::chrono::nanoseconds>;

// Dereferences the parse result unchecked, so the text has to be a valid relay URL.
RelayUrl url(std::string_view text) {
  return *RelayUrl::parse(text);
}

// The names promise nothing about latency, which each case sets for itself. Their URL order
// matters: it settles ties, and it is the order in which a map keyed by relay is walked.
const RelayUrl NEAR = url("https://a.relay.test");
const RelayUrl FAR = url("https://b.relay.test");
const RelayUrl THIRD = url("https://c.relay.test");

// The home changes only when the other relay beats both margins. From 100 ms, 80 ms saves 20 ms,
// which is over 10 ms but only a fifth, so the home stays; 70 ms saves 30 percent and wins. From
// 30 ms, 21 ms saves 30 percent but only 9 ms, so the home stays as well.
TEST(HomeRelay, TheNearestWinsButTheHomeStaysUntilAnotherIsClearlyNearer) {
  struct Case {
    const char* name;
    // A relay that did not answer has no entry here; a zero would make it the nearest.
    Latencies latency;
    // With no home there is nothing to hold on to, so the margins do not apply and the plain
    // nearest is expected.
    std::optional<RelayUrl> home;
    std::optional<RelayUrl> chosen;
  };
  const Case cases[] = {
      {"no relay answered", {}, NEAR, std::nullopt},
      {"no home yet: the nearest", {{NEAR, 30ms}, {FAR, 20ms}}, std::nullopt, FAR},
      {"equal: the first URL", {{FAR, 20ms}, {NEAR, 20ms}}, std::nullopt, NEAR},
      {"a few ms nearer is jitter", {{NEAR, 30ms}, {FAR, 21ms}}, NEAR, NEAR},
      {"more than 10 ms but within a quarter", {{NEAR, 100ms}, {FAR, 80ms}}, NEAR, NEAR},
      {"nearer by more than both margins", {{NEAR, 100ms}, {FAR, 70ms}}, NEAR, FAR},
      {"on loopback, half the time is no reason", {{NEAR, 2ms}, {FAR, 1ms}}, NEAR, NEAR},
      {"the home did not answer", {{FAR, 90ms}, {THIRD, 80ms}}, NEAR, THIRD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_home_relay(c.latency, c.home), c.chosen);
  }
}

// The family flags come from the observed addresses and not from the latencies: a relay that
// failed the ping still proves that UDP got through.
TEST(NetReportOfARound, UdpWorksOverAFamilyThatSomeRelaySaw) {
  // An arbitrary instant, which the report has to carry back unchanged.
  const base::Clock::time_point made = base::Clock::time_point(5h);
  const std::vector<RelayMeasurement> measured = {
      {NEAR, 20ms, {{IpFamily::V4, at("198.51.100.7:4000")}}},
      // Answered discovery but not the ping: no latency, so never home.
      {FAR, std::nullopt, {{IpFamily::V4, at("198.51.100.7:4001")}}},
      {THIRD, 50ms, {}},
  };
  // THIRD is the home going in. NEAR is 30 ms and 60 percent nearer, past both margins, so the
  // report moves the home to NEAR.
  NetReport report = build_net_report(3, made, measured, THIRD);
  NetReport want;
  want.number = 3;
  want.made = made;
  want.udp_v4 = true;
  want.udp_v6 = false;
  // THIRD keeps its latency although it observed no address, while FAR is left out for want of a
  // ping.
  want.relay_latency = {{NEAR, 20ms}, {THIRD, 50ms}};
  want.home_relay = NEAR;
  // Two relays saw the same IP with different ports; both addresses are kept, since the port is
  // part of the address.
  want.reflexive = {at("198.51.100.7:4000"), at("198.51.100.7:4001")};
  EXPECT_EQ(report, want);

  const std::vector<RelayMeasurement> v6_only = {
      {NEAR, 20ms, {{IpFamily::V6, at("[2001:db8::7]:4000")}}}};
  // A report is built from its own round alone: the V4 addresses of the one before leave no trace
  // in udp_v4.
  report = build_net_report(4, made, v6_only, std::nullopt);
  EXPECT_FALSE(report.udp_v4);
  EXPECT_TRUE(report.udp_v6);
}

// Relays that answer after a delay on the manual clock, and a record of what was asked.
class FakeTargets final : public NetReportTargets {
public:
  // The tests fill this by position, so the order of the fields is part of how it is used.
  struct Relay {
    // Only passed on by targets(). discover() does not look at it, so a round that ignored the
    // flag would leave its question in `asked`.
    bool discovery = true;
    // None: the ping fails.
    std::optional<std::chrono::milliseconds> rtt;
    // Per family asked; a family not here fails.
    std::map<IpFamily, base::SocketAddress> seen;
    // How long ping and discover take on the clock. It is apart from `rtt`, which is just the
    // value returned: with an rtt of 20 ms and a delay of 30 ms, the answer arrives after 30 ms
    // and says 20.
    std::chrono::milliseconds delay{0};
  };

  explicit FakeTargets(base::Clock& clock) : clock_(clock) {}

  // Walks the map, so the targets come in URL order; the checks by index and on the order of
  // `asked` rest on that.
  std::vector<Target> targets() override {
    std::vector<Target> out;
    for (const auto& [relay, what] : relays) {
      out.push_back({relay, what.discovery});
    }
    return out;
  }
  asio::awaitable<base::Result<std::chrono::nanoseconds>> ping(RelayUrl relay) override {
    // Copied before the wait, because a scenario may write to `relays` while this is suspended:
    // the answer is the one that held when the question was asked. A relay not in the map makes
    // at() throw.
    const Relay what = relays.at(relay);
    (void)co_await clock_.wait_for(what.delay);
    if (!what.rtt) {
      co_return base::Error("the session ended", base::ErrorKind::ConnectionReset);
    }
    co_return *what.rtt;
  }
  asio::awaitable<base::Result<base::SocketAddress>> discover(RelayUrl relay,
                                                              IpFamily family) override {
    // Noted before the wait, so a question counts in the order it was asked, even if it later
    // fails or its round is abandoned.
    asked.emplace_back(relay, family);
    const Relay what = relays.at(relay);
    (void)co_await clock_.wait_for(what.delay);
    auto found = what.seen.find(family);
    if (found == what.seen.end()) {
      co_return base::Error("no answer", base::ErrorKind::TimedOut);
    }
    co_return found->second;
  }

  std::map<RelayUrl, Relay> relays;
  // Grows over all rounds of a test; nothing clears it.
  std::vector<std::pair<RelayUrl, IpFamily>> asked;

private:
  // Held by reference: the clock has to outlive these targets and any question still waiting on
  // it.
  base::Clock& clock_;
};

class NetReporterTest : public ::testing::Test {
protected:
  // Before the context: waits parked on it end with the context's coroutines.
  base::ManualClock clock_;
  asio::io_context io_;
  // Shared, because coroutines left in the context still use it after the fixture has dropped its
  // own pointer, which happens before the context is destroyed.
  std::shared_ptr<FakeTargets> targets_ = std::make_shared<FakeTargets>(clock_);
  const base::log::Logger log_{"quorvel::transport"};
};

// The delays are 30, 50 and 40 ms. Asked together the round takes 50 ms; relay after relay it
// would take at least 120.
TEST_F(NetReporterTest, ARoundAsksEveryRelayAtOnceAndDiscoveryOnlyWhereItIsOn) {
  targets_->relays[NEAR] = {true, 20ms, {{IpFamily::V4, at("198.51.100.7:4000")}}, 30ms};
  targets_->relays[FAR] = {false, 40ms, {{IpFamily::V4, at("198.51.100.7:4001")}}, 50ms};
  targets_->relays[THIRD] = {true, std::nullopt, {}, 40ms};
  auto round = [](std::shared_ptr<FakeTargets> targets, base::ManualClock& clock,
                  base::log::Logger log) -> asio::awaitable<void> {
    const base::Clock::time_point start = clock.now();
    // NEAR has no V6 address to give, so its V6 question fails; that must add nothing to
    // `observed` and not spoil the V4 answer.
    std::vector<IpFamily> families = {IpFamily::V4, IpFamily::V6};
    // Made before the co_await: g++ 12 destroys twice an argument copied into a coroutine
    // within a co_await expression.
    auto round = measure_relays(targets, families, log);
    std::vector<RelayMeasurement> measured = co_await std::move(round);
    // Together, not one after another: as long as the slowest.
    EXPECT_EQ(clock.now() - start, 50ms);
    // The plain ASSERT macros use `return`, which a coroutine may not. Stopping here matters,
    // because the lines below index three elements.
    CO_ASSERT_TRUE(measured.size() == 3u);
    EXPECT_EQ(measured[0].url, NEAR);
    // The 20 ms that the ping returned, not the 30 ms it took to answer.
    EXPECT_EQ(measured[0].latency, std::chrono::nanoseconds(20ms));
    const std::vector<ObservedAddress> near_seen = {{IpFamily::V4, at("198.51.100.7:4000")}};
    EXPECT_EQ(measured[0].observed, near_seen);
    EXPECT_EQ(measured[1].latency, std::chrono::nanoseconds(40ms));
    // FAR does have a V4 address to give; the list is empty because discovery is off there.
    EXPECT_TRUE(measured[1].observed.empty());
    EXPECT_EQ(measured[2].latency, std::nullopt);
  };
  ASSERT_TRUE(testing::run_in_clock_time(io_, clock_, round(targets_, clock_, log_)));
  // The relay with discovery off is never asked.
  const std::vector<std::pair<RelayUrl, IpFamily>> asked = {
      {NEAR, IpFamily::V4}, {NEAR, IpFamily::V6}, {THIRD, IpFamily::V4}, {THIRD, IpFamily::V6}};
  // Comparing the whole list also shows that each question was asked once and that the V4 one came
  // first at each relay.
  EXPECT_EQ(targets_->asked, asked);
}

// The race ends at 10 ms and the relay answers at 50 ms, so ping and discovery resume 40 ms after
// the round that started them is gone. Whatever they touch then has to be still alive.
TEST_F(NetReporterTest, AnAbandonedRoundLetsItsQuestionsEndLater) {
  targets_->relays[NEAR] = {true, 20ms, {{IpFamily::V4, at("198.51.100.7:4000")}}, 50ms};
  auto scenario = [](std::shared_ptr<FakeTargets> targets, base::ManualClock& clock,
                     base::log::Logger log) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<IpFamily> families = {IpFamily::V4};
    auto round = measure_relays(targets, families, log);
    // The round loses a race, as when the endpoint closes while it is out.
    auto raced = co_await (std::move(round) || clock.wait_for(10ms));
    // Index 1 is the wait: the round lost.
    EXPECT_EQ(raced.index(), 1u);
    // Its questions still run, and end after it.
    (void)co_await clock.wait_for(100ms);
  };
  ASSERT_TRUE(testing::run_in_clock_time(io_, clock_, scenario(targets_, clock_, log_)));
}

// By reference: g++ 12 destroys twice an argument copied into a coroutine within a co_await.
asio::awaitable<std::pair<error_code, NetReport>> report_after(NetReporter& reporter,
                                                               std::uint64_t number) {
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
  auto initiation = [at = &reporter, number](auto handler) {
    // Holds the reporter by plain pointer, so the caller has to keep it alive until the handler
    // has run.
    at->start_after(number, NetReportHandler(std::move(handler)));
  };
  // Turns the handler-based start_after into something to await. The error comes back inside the
  // tuple instead of being thrown, so a test can compare it with shut_down.
  auto got = co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code, NetReport)>(
      std::move(initiation), AS_TUPLE);
  co_return std::pair(std::get<0>(got), std::move(std::get<1>(got)));
}

// FAR goes from 60 to 45 to 20 ms against a home at 50. Saving 5 ms is below the margin and the
// home stays; saving 30 ms, or 60 percent, moves it.
TEST_F(NetReporterTest, ReportsAtOnceWhenPromptedAndPeriodicallyAndKeepsTheHomeRelay) {
  targets_->relays[NEAR] = {true, 50ms, {{IpFamily::V4, at("198.51.100.7:4000")}}, 5ms};
  targets_->relays[FAR] = {true, 60ms, {}, 5ms};
  auto reporter = std::make_shared<NetReporter>(io_.get_executor(), clock_, targets_,
                                                std::vector<IpFamily>{IpFamily::V4}, log_);
  auto seen = std::make_shared<std::vector<NetReport>>();
  auto task = [](std::shared_ptr<NetReporter> reporter,
                 std::shared_ptr<std::vector<NetReport>> seen) -> asio::awaitable<void> {
    auto on_report = [seen](const NetReport& report) {
      seen->push_back(report);
    };
    // Stays suspended until the scenario calls close(), and ending that way counts as success.
    auto done = co_await reporter->run(on_report);
    EXPECT_TRUE(done);
  };
  testing::spawn(io_.get_executor(), task(reporter, seen));

  auto scenario = [](std::shared_ptr<NetReporter> reporter, std::shared_ptr<FakeTargets> targets,
                     base::ManualClock& clock) -> asio::awaitable<void> {
    const base::Clock::time_point start = clock.now();
    // Not structured bindings: g++ 12 destroys a bound result of a co_await twice.
    auto got = co_await report_after(*reporter, 0);
    CO_ASSERT_TRUE(!got.first);
    const NetReport first = got.second;
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.home_relay, NEAR);
    EXPECT_TRUE(first.udp_v4);
    // The latest is there at once for a waiter that has not seen it.
    auto again = co_await report_after(*reporter, 0);
    EXPECT_EQ(again.second, first);

    // Two prompts in a row make one report, at once.
    targets->relays[FAR].rtt = 45ms; // nearer, but not clearly: the home stays
    reporter->prompt();
    // If this prompt made a round of its own, the third report would follow at once and fail the
    // check on NET_REPORT_EVERY further down.
    reporter->prompt();
    auto got2 = co_await report_after(*reporter, 1);
    const NetReport second = got2.second;
    EXPECT_EQ(second.number, 2u);
    EXPECT_EQ(second.home_relay, NEAR);
    EXPECT_LT(second.made - start, NET_REPORT_EVERY);

    // Without prompts the next comes NET_REPORT_EVERY later.
    targets->relays[FAR].rtt = 20ms;
    auto got3 = co_await report_after(*reporter, 2);
    const NetReport third = got3.second;
    EXPECT_EQ(third.number, 3u);
    EXPECT_EQ(third.home_relay, FAR);
    EXPECT_GE(third.made - second.made, NET_REPORT_EVERY);

    reporter->close();
    // Report 3 is the latest, so this would wait for a fourth; after close() it completes with an
    // error instead.
    auto closed = co_await report_after(*reporter, 3);
    EXPECT_EQ(closed.first, asio::error::shut_down);
  };
  ASSERT_TRUE(testing::run_in_clock_time(io_, clock_, scenario(reporter, targets_, clock_),
                                         std::chrono::seconds(1), std::chrono::hours(1)));
  // The scenario is over, but the spawned task still has to come out of run() and make its own
  // check.
  ASSERT_TRUE(testing::drain(io_));
  // Three rounds gave three calls, although the first report was also handed to a second waiter.
  ASSERT_EQ(seen->size(), 3u);
  EXPECT_EQ(seen->back().number, 3u);
}

TEST_F(NetReporterTest, AWaiterParkedBeforeCloseIsToldTheEndpointClosed) {
  // The answers take an hour of clock time and close() comes after ten seconds, so the round
  // cannot have finished by then.
  targets_->relays[NEAR] = {true, 50ms, {}, 1h};
  auto reporter = std::make_shared<NetReporter>(io_.get_executor(), clock_, targets_,
                                                std::vector<IpFamily>{IpFamily::V4}, log_);
  auto task = [](std::shared_ptr<NetReporter> reporter) -> asio::awaitable<void> {
    auto ignore = [](const NetReport&) {
    };
    (void)co_await reporter->run(ignore);
  };
  testing::spawn(io_.get_executor(), task(reporter));
  auto scenario = [](std::shared_ptr<NetReporter> reporter,
                     base::ManualClock& clock) -> asio::awaitable<void> {
    auto closer = [](std::shared_ptr<NetReporter> reporter,
                     base::ManualClock& clock) -> asio::awaitable<void> {
      (void)co_await clock.wait_for(10s);
      reporter->close();
    };
    // Spawned as a task of its own, since this coroutine is about to park and could not call
    // close() itself.
    testing::spawn(co_await asio::this_coro::executor, closer(reporter, clock));
    // The round is still out when the close comes: it is abandoned, and nothing is reported.
    auto got = co_await report_after(*reporter, 0);
    EXPECT_EQ(got.first, asio::error::shut_down);
    EXPECT_FALSE(reporter->latest());
  };
  ASSERT_TRUE(testing::run_in_clock_time(io_, clock_, scenario(reporter, clock_), 1s));
}

} // namespace
} // namespace quorvel::transport::detail
