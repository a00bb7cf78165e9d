#pragma once
// One stream's transfer between two endpoints, as the transport's stream benchmarks make it:
// the sender writes `bytes` in chunks and finishes, the receiver reads to the end; and the
// protocol the benchmarks' endpoints speak.

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>

namespace quorvel::transport::bench {

inline constexpr const char* PROTOCOL = "quorvel/bench/1";
// The size of each write and read of a bulk transfer.
inline constexpr std::size_t CHUNK = 1 << 20;

// `size` bytes of a pattern that does not repeat within a packet.
inline base::Bytes payload(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  }
  return bytes;
}

// Reads the peer's first unidirectional stream to its end in reads of `chunk_size`; gives the
// bytes read.
inline boost::asio::awaitable<base::Result<std::uint64_t>> receive_all(Connection connection,
                                                                       std::size_t chunk_size) {
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    co_return stream.error();
  }
  base::Bytes buffer(chunk_size);
  std::uint64_t total = 0;
  for (;;) {
    auto [error, n] = co_await stream->async_read_some(
        boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    total += n;
    if (error == boost::asio::error::eof) {
      co_return total;
    }
    if (error) {
      co_return base::Error(error.message());
    }
  }
}

// Writes `bytes` on a new unidirectional stream in writes of `chunk_size`, then finishes it.
inline boost::asio::awaitable<base::Result<void>>
send_all(Connection connection, std::uint64_t bytes, std::size_t chunk_size) {
  auto stream = co_await connection.open_uni();
  if (!stream) {
    co_return stream.error();
  }
  base::Bytes chunk = payload(chunk_size);
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    auto [error, n] = co_await boost::asio::async_write(
        *stream, boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      co_return base::Error(error.message());
    }
  }
  co_return co_await stream->finish();
}

} // namespace quorvel::transport::bench
