#pragma once
// QUIC address discovery: a relay tells an endpoint the address and port its packets come
// from, as seen from the internet (behind a NAT: the socket's public mapping).
//
// The relay runs a small QUIC service of this layer on its UDP port. The client dials it
// with an ordinary connection of its own endpoint, so the packets leave through the
// endpoint's own socket and the answer is that socket's mapping, the one a peer would reach.
// The service's endpoint id comes in the relay session's ServerInfo frame, which the relay's
// HTTPS certificate vouches for, so the client's QUIC handshake proves it talks to that
// relay and nobody on the path can forge the answer. The service opens one
// unidirectional stream and writes one answer:
//
//     version (1) | family (1: 4 or 6) | address (4 or 16) | port (2, big-endian)
//
// An IPv4 address the relay saw in IPv6's mapped form is sent as IPv4.

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/relay/relay_frames.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::transport {

// The protocol id of the discovery service.
inline constexpr std::string_view ADDRESS_DISCOVERY_PROTOCOL = "address-discovery/1";
inline constexpr std::uint8_t ADDRESS_DISCOVERY_VERSION = 1;
// The longest answer: an IPv6 address and its port.
inline constexpr std::size_t MAX_DISCOVERY_ANSWER_LEN = 1 + 1 + 16 + 2;

base::Bytes encode_discovery_answer(const base::SocketAddress& observed);
// Fails with kind InvalidData, naming the field, on another version, an unknown family or a
// length that does not match it exactly.
base::Result<base::SocketAddress> decode_discovery_answer(base::ByteView bytes);

// Asks the relay's discovery service (`discovery`, as the relay session told it) at
// `relay_address` (one of the relay's IP addresses; the port is `discovery.port`) which address
// `endpoint`'s packets come from; the endpoint's socket of that address family sends. Fails
// with the connection's error (ConnectionRefused when the service is not `discovery.id`,
// TimedOut when it does not answer the handshake), TimedOut when no answer came within
// `timeout` on `clock` (null: the system clock), InvalidData for a malformed answer.
boost::asio::awaitable<base::Result<base::SocketAddress>>
discover_address(Endpoint endpoint, RelayDiscovery discovery, base::SocketAddress relay_address,
                 base::Clock* clock = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

} // namespace quorvel::transport
