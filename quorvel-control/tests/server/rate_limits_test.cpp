#include "quorvel/control/server/rate_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::control {
namespace {

using namespace std::chrono_literals;

const base::Clock::time_point CLOCK_START{std::chrono::hours(1000)};

RateKey key_of(std::uint32_t n) {
  RateKey key{};
  key[0] = static_cast<std::uint8_t>(n);
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[2] = static_cast<std::uint8_t>(n >> 16);
  return key;
}

crypto::EndpointId peer_endpoint(std::uint8_t fill) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return crypto::EndpointId(bytes);
}

int taken(Limiter& limiter, const RateKey& key, Caller caller, int tries,
          base::Clock::time_point at) {
  int count = 0;
  for (int i = 0; i < tries; ++i) {
    count += limiter.take(key, caller, at) ? 1 : 0;
  }
  return count;
}

TEST(Limiter, ABurstPassesAndRefillsAtItsRate) {
  Limits limits;
  Limiter& joins = limits.joins;
  EXPECT_EQ(taken(joins, key_of(1), Caller::Enrolled, 11, CLOCK_START), 10);
  // 0.2 a second: five seconds give exactly one more.
  EXPECT_EQ(taken(joins, key_of(1), Caller::Enrolled, 2, CLOCK_START + 5s), 1);
  EXPECT_FALSE(joins.take(key_of(1), Caller::Enrolled, CLOCK_START + 9s));
  EXPECT_TRUE(joins.take(key_of(1), Caller::Enrolled, CLOCK_START + 10s));
  // Another key has its own bucket; a time before the last refill adds nothing.
  EXPECT_EQ(taken(joins, key_of(2), Caller::Enrolled, 11, CLOCK_START), 10);
  EXPECT_FALSE(joins.take(key_of(1), Caller::Enrolled, CLOCK_START));
}

TEST(Limiter, StrangersShareOneBucketThatKnownDevicesNeverTouch) {
  Limiter limiter({2, 0.1}, {3, 1});
  // Enrolled devices do not draw on the strangers' bucket: three strangers still pass.
  EXPECT_EQ(taken(limiter, key_of(1), Caller::Enrolled, 2, CLOCK_START), 2);
  for (std::uint32_t n = 2; n <= 4; ++n) {
    EXPECT_TRUE(limiter.take(key_of(n), Caller::Stranger, CLOCK_START)) << n;
  }
  // A fresh stranger with a full bucket of its own is refused: the shared bucket is empty.
  EXPECT_FALSE(limiter.take(key_of(5), Caller::Stranger, CLOCK_START));
  // That refusal did not charge its own bucket: once the shared one has two, both pass.
  EXPECT_EQ(taken(limiter, key_of(5), Caller::Stranger, 3, CLOCK_START + 2s), 2);
  // A stranger whose own bucket is empty is refused although the shared one is full again.
  EXPECT_FALSE(limiter.take(key_of(5), Caller::Stranger, CLOCK_START + 10s));
  EXPECT_TRUE(limiter.take(key_of(6), Caller::Stranger, CLOCK_START + 10s));
}

TEST(Limiter, PrunesOnlyFullBucketsAndOnlyAboveItsSize) {
  Limiter limiter({2, 1}, {1000, 1000});
  // Key 0 is left half full; every other key is full again a second later.
  EXPECT_TRUE(limiter.take(key_of(0), Caller::Enrolled, CLOCK_START + 1s));
  EXPECT_TRUE(limiter.take(key_of(0), Caller::Enrolled, CLOCK_START + 1s));
  for (std::uint32_t n = 1; n < PRUNE_ABOVE; ++n) {
    EXPECT_TRUE(limiter.take(key_of(n), Caller::Enrolled, CLOCK_START));
  }
  ASSERT_EQ(limiter.key_count(), PRUNE_ABOVE);
  // At 1023 keys nothing is pruned.
  EXPECT_TRUE(limiter.take(key_of(PRUNE_ABOVE), Caller::Enrolled, CLOCK_START + 1s));
  EXPECT_EQ(limiter.key_count(), PRUNE_ABOVE + 1);
  // At 1024 the full ones go (key PRUNE_ABOVE is not full yet either), whatever key asks.
  EXPECT_TRUE(limiter.take(key_of(1), Caller::Enrolled, CLOCK_START + 1500ms));
  EXPECT_EQ(limiter.key_count(), 3u);
  // The survivor kept its level: a second after it was emptied it holds one token.
  EXPECT_TRUE(limiter.take(key_of(0), Caller::Enrolled, CLOCK_START + 2s));
  EXPECT_FALSE(limiter.take(key_of(0), Caller::Enrolled, CLOCK_START + 2s));
}

TEST(Permits, TheLastPermitIsRefusedUntilOneGoesBack) {
  Limits limits;
  std::vector<Permits::Permit> held;
  for (std::size_t i = 0; i < WAITING_SIGN_INS; ++i) {
    std::optional<Permits::Permit> permit = limits.waiting.try_take();
    ASSERT_TRUE(permit);
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(limits.waiting.try_take());
  held.pop_back();
  EXPECT_TRUE(limits.waiting.try_take());
  EXPECT_EQ(limits.waiting.free_count(), 1u);
}

TEST(ConnectionCounts, PerEndpointAndStrangerTotals) {
  ConnectionCounts counts;
  std::vector<ConnectionSlot> slots;
  for (std::uint64_t i = 0; i < STRANGER_CONNECTIONS_EACH; ++i) {
    slots.push_back(*counts.take(peer_endpoint(1), Caller::Stranger));
  }
  EXPECT_FALSE(counts.take(peer_endpoint(1), Caller::Stranger));
  slots.pop_back();
  EXPECT_TRUE(counts.take(peer_endpoint(1), Caller::Stranger));
  EXPECT_EQ(counts.count_of(peer_endpoint(1)), STRANGER_CONNECTIONS_EACH - 1);

  // Strangers in service fill the total; a new stranger is refused while a device is admitted.
  slots.clear();
  base::ManualClock clock;
  std::vector<StrangerSlot::Service> services;
  for (std::uint64_t i = 0; i < STRANGER_CONNECTIONS_IN_ALL; ++i) {
    auto slot = counts.take(peer_endpoint(static_cast<std::uint8_t>(i / 4)), Caller::Stranger);
    ASSERT_TRUE(slot) << i;
    services.push_back(slot->stranger()->in_service(clock));
    slots.push_back(std::move(*slot));
  }
  EXPECT_FALSE(counts.take(peer_endpoint(200), Caller::Stranger));
  EXPECT_TRUE(counts.take(peer_endpoint(200), Caller::Enrolled));

  // A stranger's slot that enrols stops counting against the total but keeps its count.
  slots.back().release_stranger_part();
  slots.back().release_stranger_part();
  EXPECT_EQ(counts.strangers(), STRANGER_CONNECTIONS_IN_ALL - 1);
  EXPECT_TRUE(counts.take(peer_endpoint(201), Caller::Stranger));
  services.clear();
  slots.clear();
  EXPECT_EQ(counts.strangers(), 0u);
  EXPECT_EQ(counts.count_of(peer_endpoint(0)), 0u);
}

base::IpAddress stranger_address(int last) {
  return base::IpAddress::parse(fmt::format("192.0.2.{}", last)).value();
}

TEST(ConnectionCounts, ANewcomerTakesTheSlotOfAnIdleStrangerOfTheAddressHoldingMost) {
  ConnectionCounts counts;
  base::ManualClock clock;
  std::vector<int> evicted;
  std::vector<ConnectionSlot> slots;
  std::vector<StrangerSlot::Service> services;
  // Address 1 holds 200 slots, address 2 the other 56; the first 100 of address 1 are in
  // service, and address 2's went idle first.
  auto admit = [&](int number, int at) {
    StrangerAdmission admission{stranger_address(at), StrangerUse::Unknown, clock.now(),
                                [&evicted, number] {
                                  evicted.push_back(number);
                                }};
    return counts.take(peer_endpoint(static_cast<std::uint8_t>(number / 4)), Caller::Stranger,
                       std::move(admission));
  };
  // Those in service have sent their requests; the others never did.
  auto serve = [&](const StrangerSlot& stranger) {
    EXPECT_TRUE(stranger.use_for(StrangerUse::Joining));
    services.push_back(stranger.in_service(clock));
  };
  for (int i = 0; i < 256; ++i) {
    auto slot = admit(i, i < 200 ? 1 : 2);
    ASSERT_TRUE(slot) << i;
    if (i < 100) {
      serve(*slot->stranger());
    }
    slots.push_back(std::move(*slot));
    clock.advance(std::chrono::seconds(1));
  }
  // Idle: 100 of address 1 (since their admission), 56 of address 2. Address 1 loses first,
  // its longest idle one first.
  auto first =
      counts.take(peer_endpoint(250), Caller::Stranger,
                  StrangerAdmission{stranger_address(9), StrangerUse::Unknown, clock.now(), {}});
  ASSERT_TRUE(first);
  EXPECT_EQ(evicted, std::vector<int>{100});
  EXPECT_EQ(counts.strangers(), 256u);

  // With every slot in service nobody is evicted, and the newcomer is refused.
  for (int i = 101; i < 256; ++i) {
    serve(*slots[static_cast<std::size_t>(i)].stranger());
  }
  serve(*first->stranger());
  EXPECT_FALSE(
      counts.take(peer_endpoint(251), Caller::Stranger,
                  StrangerAdmission{stranger_address(9), StrangerUse::Unknown, clock.now(), {}}));
  EXPECT_EQ(evicted, std::vector<int>{100});
}

// Strangers that trickle a request a byte at a time, or hold streams open without one, keep
// every slot in service; they once locked every new device out. One that has sent no whole
// request by STRANGER_REQUEST_GRACE after its admission gives its slot up first, in service or
// not, before any idle one; those whose request was read keep theirs.
TEST(ConnectionCounts, AStrangerWithoutAWholeRequestAfterItsGraceGivesItsSlotUpFirst) {
  struct Case {
    const char* name;
    // How long before the newcomer the strangers were admitted; how many of the first ones
    // sent a request (a join), and how many of the first went idle after it.
    base::Clock::duration admitted_before;
    int read;
    int idle;
    // Which stranger makes way; none: the newcomer is refused.
    std::optional<int> evicted;
  };
  const Case cases[] = {
      {"all unread past the grace", STRANGER_REQUEST_GRACE, 0, 0, 0},
      {"all unread within the grace", STRANGER_REQUEST_GRACE - 1ms, 0, 0, std::nullopt},
      {"all read", 1min, 256, 0, std::nullopt},
      {"unread ones go before an idle one", STRANGER_REQUEST_GRACE, 8, 1, 8},
      {"an idle one when the unread are in their grace", 1s, 8, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCounts counts;
    base::ManualClock clock;
    std::vector<int> evicted;
    std::vector<ConnectionSlot> slots;
    std::vector<StrangerSlot::Service> services;
    // Four to an address, from the first address on.
    for (int i = 0; i < 256; ++i) {
      StrangerAdmission admission{stranger_address(i / 4 + 1), StrangerUse::Unknown, clock.now(),
                                  [&evicted, i] {
                                    evicted.push_back(i);
                                  }};
      auto slot = counts.take(peer_endpoint(static_cast<std::uint8_t>(i / 4)), Caller::Stranger,
                              std::move(admission));
      ASSERT_TRUE(slot) << i;
      if (i < c.read) {
        ASSERT_TRUE(slot->stranger()->use_for(StrangerUse::Joining));
      }
      if (i >= c.idle) {
        services.push_back(slot->stranger()->in_service(clock));
      }
      slots.push_back(std::move(*slot));
    }
    clock.advance(c.admitted_before);
    // A new device, from an address of its own.
    auto newcomer = counts.take(
        peer_endpoint(250), Caller::Stranger,
        StrangerAdmission{stranger_address(200), StrangerUse::Unknown, clock.now(), {}});
    EXPECT_EQ(newcomer.has_value(), c.evicted.has_value());
    EXPECT_EQ(evicted, c.evicted ? std::vector<int>{*c.evicted} : std::vector<int>{});
    EXPECT_EQ(counts.strangers(), 256u);
  }
}

TEST(ConnectionCounts, JoinsAndSignInsKeepTheirShareOfTheStrangersSlots) {
  ConnectionCounts counts;
  base::ManualClock clock;
  std::vector<ConnectionSlot> slots;
  std::vector<StrangerSlot::Service> services;
  const std::uint64_t others = STRANGER_CONNECTIONS_IN_ALL - JOINING_SHARE;
  ASSERT_EQ(others, 192u);
  for (std::uint64_t i = 0; i < others; ++i) {
    auto slot =
        counts.take(peer_endpoint(static_cast<std::uint8_t>(i / 4)), Caller::Stranger,
                    StrangerAdmission{stranger_address(1), StrangerUse::Other, clock.now(), {}});
    ASSERT_TRUE(slot) << i;
    services.push_back(slot->stranger()->in_service(clock));
    slots.push_back(std::move(*slot));
  }
  // Another service's stranger finds no room; one of the control protocol does, and may join
  // or sign in but not ask anything else.
  EXPECT_FALSE(
      counts.take(peer_endpoint(250), Caller::Stranger,
                  StrangerAdmission{stranger_address(2), StrangerUse::Other, clock.now(), {}}));
  auto joining =
      counts.take(peer_endpoint(250), Caller::Stranger,
                  StrangerAdmission{stranger_address(2), StrangerUse::Unknown, clock.now(), {}});
  ASSERT_TRUE(joining);
  EXPECT_FALSE(joining->stranger()->use_for(StrangerUse::Other));
  EXPECT_TRUE(joining->stranger()->use_for(StrangerUse::Joining));
  // One that already counts among the others may go on asking.
  EXPECT_TRUE(slots.front().stranger()->use_for(StrangerUse::Other));
  // Once one of the others leaves, there is room again.
  services.pop_back();
  slots.pop_back();
  EXPECT_TRUE(joining->stranger()->use_for(StrangerUse::Other));
}

TEST(StrangerNoise, CountsEventsAndSummarisesThemOnceAMinute) {
  StrangerNoise noise;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(noise.count(CLOCK_START + std::chrono::milliseconds(i * 10))) << i;
  }
  auto summary = noise.count(CLOCK_START + std::chrono::seconds(60));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 1001u);
  EXPECT_EQ(summary->since, std::chrono::seconds(60));
  EXPECT_FALSE(noise.count(CLOCK_START + std::chrono::seconds(61)));
  summary = noise.count(CLOCK_START + std::chrono::seconds(125));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 2u);
}

TEST(ConnectionCounts, AnEnrolledDeviceHoldsItsLimitAndNoMore) {
  ConnectionCounts counts;
  std::vector<ConnectionSlot> slots;
  for (std::uint64_t i = 0; i < ENROLLED_CONNECTIONS_EACH; ++i) {
    slots.push_back(*counts.take(peer_endpoint(9), Caller::Enrolled));
  }
  EXPECT_FALSE(counts.take(peer_endpoint(9), Caller::Enrolled));
  EXPECT_EQ(counts.strangers(), 0u);
}

TEST(StrangerIps, OneBucketPerIpv4AddressAndIpv6Prefix) {
  StrangerIps ips;
  const base::IpAddress v4 = base::IpAddress::parse("192.0.2.7").value();
  int admitted = 0;
  for (int i = 0; i < 61; ++i) {
    admitted += ips.take(v4, CLOCK_START) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 60);
  EXPECT_TRUE(ips.take(v4, CLOCK_START + 500ms));
  EXPECT_FALSE(ips.take(v4, CLOCK_START + 500ms));
  EXPECT_TRUE(ips.take(base::IpAddress::parse("192.0.2.8").value(), CLOCK_START));

  const base::IpAddress a = base::IpAddress::parse("2001:db8:1:2:aaaa::1").value();
  const base::IpAddress b = base::IpAddress::parse("2001:db8:1:2:bbbb::9").value();
  EXPECT_EQ(stranger_ip_key(a), stranger_ip_key(b));
  EXPECT_EQ(stranger_ip_key(a), base::IpAddress::parse("2001:db8:1:2::").value());
  EXPECT_NE(stranger_ip_key(a), stranger_ip_key(base::IpAddress::parse("2001:db8:1:3::1").value()));
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(ips.take(a, CLOCK_START));
    EXPECT_TRUE(ips.take(b, CLOCK_START));
  }
  EXPECT_FALSE(ips.take(b, CLOCK_START));
}

} // namespace
} // namespace quorvel::control
