#include "handshake_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::transport::detail {
namespace {
using Decision = HandshakeGuard::Decision;

sys::IpAddress address(std::uint8_t last) {
  return base::Ipv4Address{{192, 0, 2, last}};
}

// Starts handshakes from `from` while the guard answers them; returns how many it took.
std::size_t fill(HandshakeGuard& guard, const sys::IpAddress& from, bool proven) {
  std::size_t taken = 0;
  while (guard.on_initial(from, proven) == Decision::Answer) {
    guard.started(from, proven);
    ++taken;
  }
  return taken;
}

TEST(HandshakeGuard, OneAddressHoldsOnlyAFewHandshakesAndProvenOnesAFewMore) {
  HandshakeGuard guard(64);
  EXPECT_EQ(fill(guard, address(1), false), HandshakeGuard::UNPROVEN_PER_ADDRESS);
  EXPECT_EQ(guard.on_initial(address(1), false), Decision::Retry);
  // Coming back with a token proves the address and earns a place of another share.
  EXPECT_EQ(fill(guard, address(1), true), HandshakeGuard::PROVEN_PER_ADDRESS);
  EXPECT_EQ(guard.on_initial(address(1), true), Decision::Drop);
  // Other addresses are not held back by it.
  EXPECT_EQ(guard.on_initial(address(2), false), Decision::Answer);
  // An ended handshake gives its place back.
  guard.ended(address(1), false);
  EXPECT_EQ(guard.on_initial(address(1), false), Decision::Answer);
  guard.ended(address(1), true);
  EXPECT_EQ(guard.on_initial(address(1), true), Decision::Answer);
}

TEST(HandshakeGuard, PastTheBacklogOnlyProvenClientsStartHandshakesUpToTwiceIt) {
  constexpr std::size_t BACKLOG = 20;
  HandshakeGuard guard(BACKLOG);
  std::size_t taken = 0;
  for (std::uint8_t i = 1; guard.on_initial(address(i), false) == Decision::Answer; ++i) {
    guard.started(address(i), false);
    ++taken;
  }
  EXPECT_EQ(taken, BACKLOG);
  EXPECT_EQ(guard.on_initial(address(200), false), Decision::Retry);
  for (std::uint8_t i = 100; guard.on_initial(address(i), true) == Decision::Answer; ++i) {
    guard.started(address(i), true);
    ++taken;
  }
  EXPECT_EQ(taken, 2 * BACKLOG);
  EXPECT_EQ(guard.half_open(), 2 * BACKLOG);
  EXPECT_EQ(guard.on_initial(address(201), true), Decision::Drop);
  guard.ended(address(1), false);
  EXPECT_EQ(guard.on_initial(address(201), true), Decision::Answer);
  EXPECT_EQ(guard.on_initial(address(201), false), Decision::Retry);
}

} // namespace
} // namespace quorvel::transport::detail
