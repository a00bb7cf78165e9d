#pragma once
// Two endpoints and a connection between them, the starting point of most transport tests.

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::transport {
// For test failures: the reason as people read it, and its parts.
inline void PrintTo(const CloseReason& reason, std::ostream* out) {
  *out << "{kind " << static_cast<int>(reason.kind) << ", code " << reason.code << ", \""
       << reason.reason << "\"}: " << reason.to_string();
}
} // namespace quorvel::transport

namespace quorvel::transport::testing {

struct ConnectedPair {
  Connection client;
  Connection server;
};

// Dials `server` from `client` with `protocol` and the connection's own `settings`, and accepts
// on `server`.
boost::asio::awaitable<base::Result<ConnectedPair>> connect_pair(Endpoint client, Endpoint server,
                                                                 std::string protocol,
                                                                 ConnectionSettings settings = {});

// A loopback endpoint config serving `protocols` on 127.0.0.1, any port.
EndpointConfig loopback_config(std::vector<std::string> protocols);

// An endpoint on 127.0.0.1 that only dials out, finding its peers' addresses in `lookup`: the
// device's side of a test against an agent.
base::Result<Endpoint> bind_dialling_endpoint(const boost::asio::any_io_executor& executor,
                                              SecretKey key, std::shared_ptr<AddressLookup> lookup);

} // namespace quorvel::transport::testing
