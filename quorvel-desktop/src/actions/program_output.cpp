/*
 * Moves text through pipes: one function collects what arrives without blocking the thread, the
 * other hands over a whole text. Both take ownership of the descriptor.
 */
#include "quorvel/desktop/actions/program_output.h"

#include "quorvel/sys/pipe_input.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace quorvel::desktop {

namespace asio = boost::asio;

asio::awaitable<std::string> read_whole_pipe(sys::FileDescriptor pipe) {
  // Releasing the descriptor leaves the stream as its single owner, which closes it when the
  // coroutine ends.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that came with it are kept. End of file
    // arrives as an error too; a real read failure likewise returns the text so far.
    text.append(buffer.data(), n);
    if (error) {
      co_return text;
    }
  }
}

bool write_whole_pipe(sys::FileDescriptor pipe, std::string_view text) {
  return sys::give_pipe_input(std::move(pipe), text).has_value();
}

} // namespace quorvel::desktop
