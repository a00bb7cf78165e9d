#pragma once
// A stream of known bytes, sent at a pace on the test's clock and checked on arrival, for
// tests that change the ways under a running stream.

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace quorvel::transport::checks {

inline std::uint8_t byte_at(std::uint64_t offset) {
  std::uint64_t x = (offset / 8 + 1) * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> (8 * (offset % 8)));
}

// Sends `size` bytes of the pattern, 8 KiB every 50 ms of `clock`, then finishes.
inline boost::asio::awaitable<void> send_paced(SendStream stream, base::Clock& clock,
                                               std::uint64_t size) {
  base::Bytes chunk(8 * 1024);
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = byte_at(at + i);
    }
    auto [e, n] = co_await boost::asio::async_write(
        stream, boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    CO_ASSERT_TRUE(!e);
    // Spread over the test's clock, so that the ways change under a running stream.
    (void)co_await clock.wait_for(std::chrono::milliseconds(50));
  }
  CO_ASSERT_OK(co_await stream.finish());
}

// Reads the stream to its end and checks that it holds exactly `size` bytes of the pattern.
inline boost::asio::awaitable<void> receive_intact(RecvStream stream, std::uint64_t size) {
  base::Bytes chunk(64 * 1024);
  std::uint64_t have = 0;
  std::uint64_t wrong = 0;
  for (;;) {
    auto [e, n] = co_await stream.async_read_some(
        boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      wrong += chunk[i] != byte_at(have + i) ? 1 : 0;
    }
    have += n;
    if (e == boost::asio::error::eof) {
      break;
    }
    CO_ASSERT_TRUE(!e);
  }
  EXPECT_EQ(have, size);
  EXPECT_EQ(wrong, 0u);
}

} // namespace quorvel::transport::checks
