/*
 * Races a watch against the closing of its connection.
 */
#include "quorvel/control/server/watch_until_closed.h"

#include "quorvel/base/awaitable_operators.h"

#include <utility>
#include <variant>

namespace quorvel::control {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> watch_until_closed(asio::awaitable<base::Result<void>> watching,
                                                       const transport::Connection& connection) {
  using namespace base::awaitable_operators;
  auto raced = co_await (std::move(watching) || connection.closed());
  // Index 0 means the watch ended first, so its own result, error included, is passed on; a close
  // counts as success.
  if (raced.index() == 0) {
    co_return std::move(std::get<0>(raced));
  }
  co_return base::ok();
}

} // namespace quorvel::control
