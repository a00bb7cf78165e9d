#pragma once
// A watch stream served until its connection closes.

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::control {

// Runs `watching` until it ends, with its result, or until `connection` closes, an ordinary
// end (ok). A stop of the task ends it there too, also one asked for before the call while the
// caller waited on work that takes no stop (the store's): the race's tasks start without it.
// `connection` must outlive the call.
boost::asio::awaitable<base::Result<void>>
watch_until_closed(boost::asio::awaitable<base::Result<void>> watching,
                   const transport::Connection& connection);

} // namespace quorvel::control
