/*
 * Tests how a relay map changes while a node runs: relays removed and added in one call, and a
 * switch that turns QUIC discovery off after repeated checks that find the same addresses and no
 * working UDP. The plain tests call the switch directly on one map, so what one check leaves
 * behind counts in the next. The last test runs the switching as a coroutine on a real endpoint
 * with a manual clock. There the io_context has to be run until nothing is ready before the clock
 * is moved, or the task would not yet be waiting for that time.
 */
#include "quorvel/mesh/node/relay_upkeep.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::RelayConfig;
using transport::RelayMap;

// The URL must parse, since the result is dereferenced at once. With the default port and no key,
// two calls for the same URL give equal configs; tests pass their own port or key to see whether
// these survive a change.
RelayConfig relay(const std::string& url, std::uint16_t quic_port = 7842,
                  std::optional<std::string> key = std::nullopt) {
  RelayConfig config = transport::relay_config(*transport::RelayUrl::parse(url));
  config.quic.port = quic_port;
  config.access_key = std::move(key);
  return config;
}

// Works on its own copy, so the caller's config keeps discovery on and can still serve as the
// expected value once discovery is back.
RelayConfig without_discovery(RelayConfig config) {
  config.quic.enabled = false;
  return config;
}

base::IpAddress parsed_ip(const char* text) {
  return *base::IpAddress::parse(text);
}

TEST(ApplyRelayChange, AddsThenRemovesWhatIsNotAdded) {
  const RelayConfig a = relay("https://a.example.net/");
  const RelayConfig b = relay("https://b.example.net/");
  const RelayConfig c = relay("https://c.example.net/");
  const RelayConfig b_keyed = relay("https://b.example.net/", 7842, "key-of-b");
  struct Case {
    const char* name;
    std::vector<RelayConfig> before;
    std::vector<RelayConfig> remove;
    std::vector<RelayConfig> add;
    std::vector<RelayConfig> after;
  };
  // In the second case relay b is in both lists and ends up in the map with its new key, so the
  // added config wins over the removal. Were additions applied first, the removal would take b out
  // again and leave c alone.
  const std::vector<Case> cases = {
      {"moves to other relays", {a, b}, {a, b}, {c}, {c}},
      {"a relay both removed and added stays, as added",
       {a, b},
       {a, b},
       {b_keyed, c},
       {b_keyed, c}},
      {"nothing added only removes", {a, b}, {a}, {}, {b}},
      {"nothing removed only adds", {a}, {}, {b, c}, {a, b, c}},
      {"removing a relay that is not there changes nothing else", {a}, {c}, {}, {a}},
  };
  for (const Case& change : cases) {
    SCOPED_TRACE(change.name);
    RelayMap map(change.before);
    apply_relay_change(map, change.remove, change.add);
    EXPECT_EQ(map.configs(), change.after);
  }
}

TEST(ApplyRelayChange, WakesTheEndpointsWatch) {
  asio::io_context io;
  RelayMap map({relay("https://a.example.net/")});
  // The watch is taken before the change, so that the change is news to it.
  RelayMap::Watch watch = map.watch(io.get_executor());
  apply_relay_change(map, map.configs(), {relay("https://c.example.net/")});
  auto changed = transport::testing::run(io, watch.changed());
  // There are two layers to unwrap, the result of run and the one that changed() gives; both are
  // checked before value() is called twice below.
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(changed.value().value()->size(), 1u);
  EXPECT_TRUE(
      changed.value().value()->contains(*transport::RelayUrl::parse("https://c.example.net/")));
}

// Whether discovery is on for each relay of the map, by URL.
std::map<std::string, bool> discovery_of(const RelayMap& map) {
  // A std::map orders by URL, so a comparison does not depend on the order of the relays in the
  // map.
  std::map<std::string, bool> on;
  for (const RelayConfig& config : map.configs()) {
    on[config.url.text()] = config.quic.enabled;
  }
  return on;
}

struct UpkeepCheck {
  std::vector<base::IpAddress> ips;
  bool udp = false;
};

// The check numbers (from 1) after which discovery was off.
std::vector<int> checks_with_discovery_off(const std::vector<UpkeepCheck>& checks) {
  RelayMap map({relay("https://a.example.net/")});
  // The switch starts from the configs the map holds now. It and the map live through the whole
  // loop, so a check's outcome depends on those before it.
  QuicDiscoverySwitch discovery(map.configs());
  std::vector<int> off;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    discovery.check(map, checks[i].ips, checks[i].udp);
    if (!map.configs().front().quic.enabled) {
      off.push_back(static_cast<int>(i + 1));
    }
  }
  return off;
}

// Both ends are included: range(3, 5) gives 3, 4, 5, and a first above last gives an empty list.
std::vector<int> range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(QuicDiscoverySwitch, GoesOffOnlyWhileAddressesStaySameWithoutUdp) {
  const std::vector<base::IpAddress> home = {parsed_ip("192.168.1.20")};
  const std::vector<base::IpAddress> moved = {parsed_ip("192.168.7.3")};
  const UpkeepCheck steady{home, false};
  const UpkeepCheck working{home, true};
  struct Case {
    const char* name;
    std::vector<UpkeepCheck> checks;
    std::vector<int> off;
  };
  std::vector<UpkeepCheck> long_steady(130, steady);
  // Working UDP holds the count at zero: check 4 is the first without it, check 5 the second, so
  // discovery is off from 5 on.
  std::vector<UpkeepCheck> udp_then_not = {working, working, working, steady, steady, steady};
  // Off at check 3 as with steady addresses. The move at check 5 turns it on at once, check 6
  // finds the new address the same for the first time and check 7 for the second, so it goes off
  // again.
  std::vector<UpkeepCheck> move_while_off = {steady,         steady,         steady,        steady,
                                             {moved, false}, {moved, false}, {moved, false}};
  std::vector<UpkeepCheck> udp_while_off = {steady, steady, steady, working, working, steady};
  std::vector<UpkeepCheck> no_address = {{{}, false}, {{}, false}, {{}, false}};
  const std::vector<Case> cases = {
      // The first check sees the addresses change from none; off at the second check that
      // finds them the same, on again 119 checks later, off again two after that.
      {"same addresses, no UDP", long_steady, joined(range(3, 121), range(124, 130))},
      {"UDP works throughout", std::vector<UpkeepCheck>(10, working), {}},
      {"UDP stops working", udp_then_not, {5, 6}},
      {"the addresses change while it is off", move_while_off, {3, 4, 7}},
      {"working UDP while it is off does not turn it on", udp_while_off, {3, 4, 5, 6}},
      // No own IPv4 address equals the empty list the switch starts from.
      {"no IPv4 address at all", no_address, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checks_with_discovery_off(c.checks), c.off);
  }
}

TEST(QuicDiscoverySwitch, SwitchesOnlyTheStartRelaysStillInTheMap) {
  const RelayConfig own_a = relay("https://a.example.net/", 4001, "key-a");
  const RelayConfig own_b = relay("https://b.example.net/", 4002);
  const RelayConfig fallback = relay("https://fallback.example.net/", 4003);
  RelayMap map({own_a, own_b});
  QuicDiscoverySwitch discovery(map.configs());
  // The fallback task took relay a out and put the fallback relay in.
  apply_relay_change(map, {own_a}, {fallback});

  const std::vector<base::IpAddress> ips = {parsed_ip("192.168.1.20")};
  // The first check sees the addresses change from none and the next two find them the same, which
  // is the shortest way to off.
  for (int i = 0; i < 3; ++i) {
    discovery.check(map, ips, false);
  }
  // Off keeps the relay's own port and key, so that turning it on restores them.
  EXPECT_EQ(map.configs(), (std::vector<RelayConfig>{without_discovery(own_b), fallback}));

  // A new address turns discovery on in this same check. Relay b equals its first config again,
  // port 4002 included, and relay a is not put back although the switch was built with it.
  discovery.check(map, {parsed_ip("10.1.2.3")}, false);
  EXPECT_EQ(map.configs(), (std::vector<RelayConfig>{own_b, fallback}));
  EXPECT_FALSE(map.contains(own_a.url));
}

TEST(QuicDiscoverySwitch, ChangesWakeNoWatch) {
  asio::io_context io;
  RelayMap map({relay("https://a.example.net/")});
  QuicDiscoverySwitch discovery(map.configs());
  RelayMap::Watch watch = map.watch(io.get_executor());
  for (int i = 0; i < 3; ++i) {
    discovery.check(map, {parsed_ip("192.168.1.20")}, false);
  }
  // Without this the sleeping watch below would prove nothing, as there might have been no change
  // to miss.
  ASSERT_EQ(discovery_of(map), (std::map<std::string, bool>{{"https://a.example.net/", false}}));
  // The change shows in the map, but a waiting watch stays asleep until a change that notifies.
  auto waiting = asio::co_spawn(io, watch.changed(), asio::use_future);
  // An io_context that ran out of work counts as stopped, and poll then runs nothing until restart
  // is called.
  io.restart();
  // poll does not block and returns how many handlers it ran, so the loop ends when nothing more
  // is ready.
  while (io.poll() > 0) {
  }
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  // Waking it by hand shows that the coroutine was really waiting and could have finished, so the
  // check before it means something.
  watch.wake();
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::ready);
}

// The task on a real endpoint bound to loopback, whose own address never changes and whose
// relay never answers, so UDP is never found working.
TEST(SwitchRelayQuicDiscovery, ChecksEveryPeriodAndEndsWithTheEndpoint) {
  asio::io_context io;
  base::ManualClock clock;
  transport::EndpointConfig config;
  // Port 0 lets the system pick a free one, so parallel test runs do not collide.
  config.bind = {{base::IpAddress::loopback(base::IpFamily::V4), 0}};
  // Nothing listens there.
  RelayMap relays({relay("http://127.0.0.1:9/")});
  config.relays = relays;
  auto endpoint =
      transport::Endpoint::bind(io.get_executor(), *transport::SecretKey::generate(), config);
  ASSERT_TRUE(endpoint) << endpoint.error().chain_text();

  auto task =
      asio::co_spawn(io, switch_relay_quic_discovery(*endpoint, relays, clock), asio::use_future);
  // Runs what is ready, so that the task has gone as far as it can before the clock moves.
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  std::vector<bool> on_after_check;
  for (int check = 1; check <= 3; ++check) {
    settle();
    // One pending wait means the task sleeps on the clock. Time advanced before that would not
    // count towards its period, and the check would come later than the test expects.
    ASSERT_EQ(clock.pending_waits(), 1u);
    // A moment short of the period, no check runs.
    clock.advance(QUIC_DISCOVERY_CHECK_EVERY - 1ms);
    settle();
    // This holds in all three rounds because discovery goes off only after the third check. A
    // fourth round would fail here.
    ASSERT_TRUE(relays.configs().front().quic.enabled);
    clock.advance(1ms);
    settle();
    // The task has gone back to waiting, so the next round starts from a full period.
    ASSERT_EQ(clock.pending_waits(), 1u);
    on_after_check.push_back(relays.configs().front().quic.enabled);
  }
  // The same pattern as a steady address in the switch's own tests: a change from none, the same
  // once, the same twice and off.
  EXPECT_EQ(on_after_check, (std::vector<bool>{true, true, false}));

  // The manual clock is not advanced from here on, so the task has to end because the endpoint
  // closes and not because another period passed.
  transport::testing::spawn(io.get_executor(), endpoint->close());
  // Closing does real network work, so the limit is in real time. It only fails a hung test.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (task.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    io.restart();
    // Blocks for at most 10 ms, so that the loop comes back to look at the task and the limit.
    io.run_one_for(10ms);
  }
  ASSERT_EQ(task.wait_for(0s), std::future_status::ready);
  // The task must not leave its wait behind on the clock when it ends.
  EXPECT_EQ(clock.pending_waits(), 0u);
}

} // namespace
} // namespace quorvel::mesh
