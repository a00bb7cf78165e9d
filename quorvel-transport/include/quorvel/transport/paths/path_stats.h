#pragma once
// The ways a connection's packets can take, as its statistics show them.

#include "quorvel/transport/addresses/relay_url.h"

#include "quorvel/sys/udp_socket.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::transport {

enum class PathKind {
  // A UDP address of the peer, reached straight through one of the endpoint's sockets.
  Direct,
  // The peer's endpoint id, reached through a relay.
  Relay,
};

// One of the ways a connection's packets can take. The connection checks each by probes
// (a ping that the peer answers on the same way) while it has more than one.
struct PathStats {
  PathKind kind = PathKind::Direct;
  // For a direct path, the peer's address; for a relay path, an address that the endpoint
  // uses to tell its peers apart, which means nothing on the network.
  sys::SocketAddress remote;
  // The local socket's address; unspecified for a socket bound to all addresses and for a
  // relay path.
  sys::SocketAddress local;
  // The relay of a relay path.
  std::optional<RelayUrl> relay;
  // Whether the connection sends on this path now.
  bool selected = false;
  // Whether the peer answered a probe on it recently enough for the connection to use it.
  bool answering = false;
  // Round trip of the latest answered probe; zero before the first answer.
  std::chrono::nanoseconds rtt{0};
  // The connection's QUIC packets on this path, as UDP payload bytes and datagrams.
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_packets = 0;
  // Probes of this path: pings sent and the pongs that answered them.
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs_received = 0;
};

} // namespace quorvel::transport
