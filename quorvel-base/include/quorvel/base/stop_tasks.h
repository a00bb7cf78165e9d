#pragma once
// Stopping a group of background tasks whose owner goes away right after.
//
// A task that did not stop within the grace still ends later, and then reports to its stop
// source: a stop source freed with its owner would be written to after it is gone. Here the
// stop source is shared, and kept until its last abandoned task has ended.

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace quorvel::base {

// Stops `tasks` within `grace` on `clock` and returns how many were abandoned; a background
// task then holds `tasks` until those have ended.
boost::asio::awaitable<std::size_t> stop_tasks(std::shared_ptr<StopSource> tasks, Clock& clock,
                                               Clock::duration grace);

} // namespace quorvel::base
