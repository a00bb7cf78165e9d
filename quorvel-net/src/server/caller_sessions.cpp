/*
 * Keeps an accepted connection open by reading and discarding what arrives until the caller closes
 * it or a read fails.
 */
#include "quorvel/net/server/caller_sessions.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace quorvel::net {
namespace asio = boost::asio;

asio::awaitable<base::Result<void>> HeldConnections::serve(AcceptedCaller caller) {
  std::array<char, 4096> dropped{};
  for (;;) {
    auto [code, got] = co_await caller.stream.async_read_some(asio::buffer(dropped),
                                                              asio::as_tuple(asio::use_awaitable));
    // The caller closing its side is the normal end, so it is told apart from the read errors
    // below.
    if (code == asio::error::eof) {
      co_return base::ok();
    }
    if (code) {
      co_return base::error_from_code(code).context("reading from the caller");
    }
  }
}

} // namespace quorvel::net
