#pragma once
// SIGINT and SIGTERM: the terminal's Ctrl-C and the service manager's stop. They are caught from
// the moment the object is made, so that a stop that comes before anybody waits for it is kept
// until a wait takes it.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::base {

class StopSignals {
public:
  explicit StopSignals(boost::asio::any_io_executor executor);

  // Completes at the first of the two signals. Fails (kind Other, the system's text) at once
  // when they could not be caught.
  boost::asio::awaitable<Result<void>> wait();

private:
  boost::asio::signal_set signals_;
  boost::system::error_code error_;
};

} // namespace quorvel::base
