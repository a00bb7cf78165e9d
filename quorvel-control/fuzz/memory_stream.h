#pragma once
// The fuzz targets' stand-in for a stream that a peer writes: the input's bytes, then its end.

#include "quorvel/base/bytes.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace quorvel::fuzzing {

namespace asio = boost::asio;

// The one stream's bytes as a read stream; every completion is posted, as a real stream's is.
class MemoryStream {
public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, base::ByteView bytes)
      : executor_(std::move(executor)), bytes_(bytes) {}

  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          boost::system::error_code code;
          const std::size_t count = std::min(asio::buffer_size(buffers), bytes_.size());
          if (count == 0) {
            code = asio::error::eof;
          } else {
            asio::buffer_copy(buffers, asio::buffer(bytes_.data(), count));
            bytes_ = bytes_.subspan(count);
          }
          auto executor = asio::get_associated_executor(handler, executor_);
          asio::post(executor, [handler = std::move(handler), code, count]() mutable {
            std::move(handler)(code, count);
          });
        },
        token, buffers);
  }

private:
  executor_type executor_;
  base::ByteView bytes_;
};

// What `read` (a coroutine that reads one message from a MemoryStream) makes of `bytes`, run
// to its end; none when it never finished.
template <class T, class Read> std::optional<T> read_from(base::ByteView bytes, Read read) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        MemoryStream recv(io.get_executor(), bytes);
        result = co_await read(recv);
      },
      asio::detached);
  io.run();
  return result;
}

} // namespace quorvel::fuzzing
