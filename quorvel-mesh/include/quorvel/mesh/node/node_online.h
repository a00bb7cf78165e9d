#pragma once
// Whether a node has come online: it lists a relay among its own addresses once a relay
// session is up.

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::mesh {

bool has_relay_address(const transport::TransportAddresses& addresses);

// Completes once the endpoint lists a relay among its own addresses; fails (kind Cancelled)
// when the endpoint closes or the wait is cancelled first.
boost::asio::awaitable<base::Result<void>> wait_until_online(transport::Endpoint endpoint);

} // namespace quorvel::mesh
