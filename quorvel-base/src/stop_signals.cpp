#include "quorvel/base/stop_signals.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace quorvel::base {

StopSignals::StopSignals(boost::asio::any_io_executor executor) : signals_(std::move(executor)) {
  (void)signals_.add(SIGINT, error_);
  if (!error_) {
    (void)signals_.add(SIGTERM, error_);
  }
}

boost::asio::awaitable<Result<void>> StopSignals::wait() {
  if (error_) {
    co_return Error(error_.message(), ErrorKind::Other);
  }
  co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ok();
}

} // namespace quorvel::base
