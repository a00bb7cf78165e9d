#pragma once
// Asking whether a task was told to stop.
//
// A task that turned off throwing on cancellation (`throw_if_cancelled(false)`, so that a stop
// never lands inside a store call) is told of a stop only by the wait that the stop finds it in.
// A stop that comes while it runs blocking work (`run_blocking` hands no cancellation on) reaches
// none of its later waits by itself: such a task asks here before each wait.

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::base {

boost::asio::awaitable<bool> stop_was_requested();

// The result of a task that ends because it was told to stop (kind Cancelled).
Error stop_requested_error();

} // namespace quorvel::base
