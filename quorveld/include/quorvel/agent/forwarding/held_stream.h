#pragma once
// The next stream a peer opens on a forwarding connection, taken only once one of the
// connection's stream permits is free, so that a peer opening more streams than it may use
// waits instead of being served past the limit.

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quorvel::agent {

// A stream and the permit it holds while its task runs.
struct HeldStream {
  base::Permit permit;
  transport::BiStream stream;
};

// Fails as `Permits::take` or `Connection::accept_bi`.
boost::asio::awaitable<base::Result<HeldStream>>
next_held_stream(std::shared_ptr<base::Permits> limit, transport::Connection connection);

} // namespace quorvel::agent
