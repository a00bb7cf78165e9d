#pragma once
// Closing a node's endpoint within a limit, for the node's owners and the relay trial.

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::mesh::detail {

// Closes `endpoint` unless it is closed, waiting at most `limit` on `clock`. The close runs
// as a task of its own that holds the endpoint until it has finished, so one that outlasts
// the limit is abandoned, never cut off halfway.
boost::asio::awaitable<void> close_endpoint_within(transport::Endpoint endpoint, base::Clock& clock,
                                                   base::Clock::duration limit);

} // namespace quorvel::mesh::detail
