#include "quorvel/desktop/actions/program_output.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace quorvel::desktop {

namespace asio = boost::asio;

asio::awaitable<std::string> read_whole_pipe(sys::FileDescriptor pipe) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    text.append(buffer.data(), n);
    if (error) {
      co_return text;
    }
  }
}

asio::awaitable<bool> write_whole_pipe(sys::FileDescriptor pipe, std::string text) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  auto [error, n] =
      co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !error;
}

} // namespace quorvel::desktop
