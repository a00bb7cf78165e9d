#include "quorvel/control/server/watch_until_closed.h"

#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

namespace quorvel::control {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> watch_until_closed(asio::awaitable<base::Result<void>> watching,
                                                       const transport::Connection& connection) {
  using namespace asio::experimental::awaitable_operators;
  // A stop recorded before is not told to the tasks of the race below, which start with none
  // of their own and would serve until the connection closes.
  if (co_await base::stop_was_requested()) {
    co_return base::ok();
  }
  auto raced = co_await (std::move(watching) || connection.closed());
  if (raced.index() == 0) {
    co_return std::move(std::get<0>(raced));
  }
  co_return base::ok();
}

} // namespace quorvel::control
