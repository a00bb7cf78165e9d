#include "quorvel/base/stop_request.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvel::base {

boost::asio::awaitable<bool> stop_was_requested() {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

Error stop_requested_error() {
  return Error("stopped", ErrorKind::Cancelled);
}

} // namespace quorvel::base
