#include "handshake/handshake_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace quorvel::transport::detail {
namespace {
using namespace std::chrono_literals;
using Guard = HandshakeGuard<int>;
using Decision = Guard::Decision;

sys::IpAddress address(std::uint8_t last) {
  return base::Ipv4Address{{192, 0, 2, last}};
}
sys::IpAddress v6(std::uint8_t in_prefix, std::uint8_t host) {
  base::Ipv6Address address{};
  address.octets[0] = 0x20;
  address.octets[1] = 0x01;
  address.octets[7] = in_prefix;
  address.octets[15] = host;
  return address;
}

const base::Clock::time_point START{std::chrono::hours(1)};

// Starts handshakes from `from` while the guard answers them without evicting; returns how
// many it took. Keys count on from `next_key`.
std::size_t fill(Guard& guard, const sys::IpAddress& from, bool proven, int& next_key,
                 base::Clock::time_point at = START) {
  std::size_t taken = 0;
  for (;;) {
    const Guard::Verdict verdict = guard.on_initial(from, proven, at);
    if (verdict.decision != Decision::Answer || verdict.evict) {
      return taken;
    }
    guard.started(next_key++, from, proven, at);
    ++taken;
  }
}

TEST(HandshakeGuard, OneSourceHoldsOnlyAFewHandshakesAndProvenOnesAFewMore) {
  Guard guard(64);
  int key = 0;
  EXPECT_EQ(fill(guard, address(1), false, key), Guard::UNPROVEN_PER_SOURCE);
  EXPECT_EQ(guard.on_initial(address(1), false, START).decision, Decision::Retry);
  // Coming back with a token proves the address and earns a place of another share.
  EXPECT_EQ(fill(guard, address(1), true, key), Guard::PROVEN_PER_SOURCE);
  // Other addresses are not held back by it.
  EXPECT_EQ(guard.on_initial(address(2), false, START).decision, Decision::Answer);
  // An ended handshake gives its place back.
  guard.ended(0);
  EXPECT_EQ(guard.on_initial(address(1), false, START).decision, Decision::Answer);
}

TEST(HandshakeGuard, AnIpv6SourceIsItsSlash64) {
  Guard guard(64);
  int key = 0;
  // Hosts of one /64 share its places; another /64 has places of its own.
  for (std::uint8_t host = 1; host <= Guard::UNPROVEN_PER_SOURCE; ++host) {
    ASSERT_EQ(guard.on_initial(v6(1, host), false, START).decision, Decision::Answer);
    guard.started(key++, v6(1, host), false, START);
  }
  EXPECT_EQ(guard.on_initial(v6(1, 200), false, START).decision, Decision::Retry);
  EXPECT_EQ(guard.on_initial(v6(2, 1), false, START).decision, Decision::Answer);
  EXPECT_EQ(handshake_source(v6(1, 7)), handshake_source(v6(1, 200)));
  EXPECT_NE(handshake_source(v6(1, 7)), handshake_source(v6(2, 7)));
  // An IPv4 address counts as itself, mapped into IPv6 or not.
  EXPECT_EQ(handshake_source(*sys::IpAddress::parse("::ffff:192.0.2.9")), address(9));
  EXPECT_NE(handshake_source(address(9)), handshake_source(address(10)));
}

TEST(HandshakeGuard, PastTheBacklogOnlyProvenClientsStartHandshakesUpToTwiceIt) {
  constexpr std::size_t BACKLOG = 20;
  Guard guard(BACKLOG);
  int key = 0;
  std::size_t taken = 0;
  for (std::uint8_t i = 1; guard.on_initial(address(i), false, START).decision == Decision::Answer;
       ++i) {
    guard.started(key++, address(i), false, START);
    ++taken;
  }
  EXPECT_EQ(taken, BACKLOG);
  EXPECT_EQ(guard.on_initial(address(200), false, START).decision, Decision::Retry);
  for (std::uint8_t i = 100; i < 100 + BACKLOG; ++i) {
    taken += fill(guard, address(i), true, key);
  }
  EXPECT_EQ(taken, 2 * BACKLOG);
  EXPECT_EQ(guard.half_open(), 2 * BACKLOG);
  EXPECT_EQ(guard.on_initial(address(201), false, START).decision, Decision::Retry);
  EXPECT_EQ(guard.on_initial(address(201), true, START).decision, Decision::Wait);
  EXPECT_TRUE(guard.on_initial(address(201), true, START + Guard::EVICTABLE_AFTER_MOST).evict);
}

// A full guard turns no proven client away: once handshakes went long enough without
// progress, the one that made least progress, stalled longest first, gives up its place; with
// its source's places taken, one of that source's own. Handshakes answered a moment ago keep
// their places (their clients may count them done already) and the newcomer waits.
TEST(HandshakeGuard, AProvenNewcomerTakesThePlaceOfAStalledHandshakeOrWaits) {
  constexpr std::size_t BACKLOG = 4;
  Guard guard(BACKLOG);
  // Eight proven handshakes from eight addresses, a second apart; the first progressed.
  for (int key = 0; key < 8; ++key) {
    guard.started(key, address(static_cast<std::uint8_t>(key + 1)), true, START + key * 1s);
  }
  guard.progressed(0, START + 9s);
  const base::Clock::time_point now = START + 9s;
  const Guard::Verdict full = guard.on_initial(address(50), true, now);
  EXPECT_EQ(full.decision, Decision::Answer);
  EXPECT_EQ(full.evict, std::optional(1));
  guard.ended(1);
  guard.started(8, address(50), true, now);
  EXPECT_EQ(guard.on_initial(address(51), true, now).evict, std::optional(2));
  // Unproven clients get a Retry rather than a place.
  EXPECT_EQ(guard.on_initial(address(52), false, now).decision, Decision::Retry);

  // Every place held by a handshake younger than the limit: the newcomer waits, and learns
  // when the oldest of them may give its place up.
  Guard fresh(BACKLOG);
  for (int key = 0; key < 8; ++key) {
    fresh.started(key, address(static_cast<std::uint8_t>(key + 1)), true, START + key * 10ms);
  }
  EXPECT_TRUE(fresh.is_full());
  const Guard::Verdict early = fresh.on_initial(address(50), true, START + 100ms);
  EXPECT_EQ(early.decision, Decision::Wait);
  EXPECT_FALSE(early.evict);
  EXPECT_EQ(fresh.next_evictable(START + 100ms), START + Guard::EVICTABLE_AFTER_LEAST);
  EXPECT_EQ(fresh.on_initial(address(50), true, START + Guard::EVICTABLE_AFTER_LEAST).evict,
            std::optional(0));
  // Progress renews a handshake's claim.
  fresh.progressed(0, START + Guard::EVICTABLE_AFTER_LEAST);
  EXPECT_EQ(fresh.on_initial(address(50), true, START + Guard::EVICTABLE_AFTER_LEAST + 10ms).evict,
            std::optional(1));
  EXPECT_EQ(fresh.next_evictable(START + Guard::EVICTABLE_AFTER_LEAST + 10ms),
            START + Guard::EVICTABLE_AFTER_LEAST + 20ms);

  // One source's places full: the newcomer takes the place of that source's oldest stalled
  // handshake, even with room elsewhere, and waits while none of them stalled.
  Guard roomy(64);
  int key = 100;
  EXPECT_EQ(fill(roomy, address(7), true, key, START), Guard::PROVEN_PER_SOURCE);
  EXPECT_FALSE(roomy.is_full());
  EXPECT_EQ(roomy.on_initial(address(7), true, START).decision, Decision::Wait);
  const Guard::Verdict own =
      roomy.on_initial(address(7), true, START + Guard::EVICTABLE_AFTER_LEAST);
  EXPECT_EQ(own.decision, Decision::Answer);
  EXPECT_EQ(own.evict, std::optional(100));
}

// How long a handshake may wait for its client follows how long the clients of completed
// handshakes took to answer: a storm of good clients that answer late keeps its places, and
// neither late answers nor handshakes that never complete stretch it past the stall limit.
// Before any handshake completed it is the shortest: a server started under a flood held its
// first good client for the longest wait, for places no flood handshake would ever use.
TEST(HandshakeGuard, TheTimeAHandshakeKeepsItsPlaceFollowsTheClientsAnswers) {
  Guard guard(4);
  EXPECT_EQ(guard.evictable_after(), Guard::EVICTABLE_AFTER_LEAST);
  // Clients that answer 600 ms after the server's flight.
  int key = 0;
  for (; key < 3; ++key) {
    guard.started(key, address(static_cast<std::uint8_t>(key + 1)), true, START);
    guard.progressed(key, START + 600ms);
    guard.completed(key);
  }
  EXPECT_EQ(guard.evictable_after(), 1200ms);
  EXPECT_EQ(guard.half_open(), 0u);
  // A handshake that failed or was given up tells nothing of the clients' answers.
  guard.started(key, address(9), true, START);
  guard.progressed(key, START + 2h);
  guard.ended(key++);
  EXPECT_EQ(guard.evictable_after(), 1200ms);
  // A late one counts up to the stall limit.
  guard.started(key, address(10), true, START);
  guard.progressed(key, START + 1h);
  guard.completed(key++);
  EXPECT_EQ(guard.evictable_after(), Guard::EVICTABLE_AFTER_MOST);
  // The kept answers are the latest: quick ones push the slow ones out.
  for (std::size_t i = 0; i < Guard::ANSWERS_KEPT; ++i, ++key) {
    guard.started(key, address(11), true, START);
    guard.progressed(key, START + 10ms);
    guard.completed(key);
  }
  EXPECT_EQ(guard.evictable_after(), Guard::EVICTABLE_AFTER_LEAST);
}

TEST(HandshakeGuard, UnderPressureStalledHandshakesEndSooner) {
  constexpr std::size_t BACKLOG = 4;
  Guard guard(BACKLOG);
  for (int key = 0; key < 3; ++key) {
    guard.started(key, address(static_cast<std::uint8_t>(key + 1)), false, START);
  }
  // Below the backlog nothing ends early: the handshake timeout is the only limit.
  EXPECT_FALSE(guard.next_stall_deadline());
  EXPECT_TRUE(guard.stalled(START + 1h).empty());

  guard.started(3, address(4), false, START + 1s);
  guard.progressed(0, START + 2s);
  ASSERT_TRUE(guard.under_pressure());
  EXPECT_EQ(guard.next_stall_deadline(), START + Guard::STALL_LIMIT_UNDER_PRESSURE);
  EXPECT_EQ(guard.stalled(START + Guard::STALL_LIMIT_UNDER_PRESSURE), (std::vector<int>{1, 2}));
  EXPECT_EQ(guard.stalled(START + 1s + Guard::STALL_LIMIT_UNDER_PRESSURE),
            (std::vector<int>{1, 2, 3}));
  guard.ended(1);
  EXPECT_FALSE(guard.under_pressure());
  EXPECT_TRUE(guard.stalled(START + 1h).empty());
}

} // namespace
} // namespace quorvel::transport::detail
