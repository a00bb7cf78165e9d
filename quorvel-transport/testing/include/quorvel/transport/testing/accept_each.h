#pragma once
// The accepting side of a test server on an endpoint: every connection whose handshake
// completes goes to the server's own code, which starts whatever serves it.

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace quorvel::transport::testing {

// Accepts on `endpoint` until it closes and hands each established connection to `serve`;
// connections whose handshake fails are left out.
boost::asio::awaitable<void> accept_each(Endpoint endpoint, std::function<void(Connection)> serve);

} // namespace quorvel::transport::testing
