#pragma once
// The tunable parts of an endpoint: key exchange, timers and flow-control windows, and what one
// connection may set for itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::transport {

// The bounds of `TransportSettings::max_udp_payload`: QUIC's first packets need 1200 bytes,
// and more than an Ethernet frame carries is never sent.
inline constexpr std::size_t MIN_UDP_PAYLOAD = 1200;
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1500;

// OpenSSL group lists, in preference order. As a server an endpoint completes a key exchange
// only with the hybrid post-quantum group; the classic groups serve only as a client, for
// servers that lack it.
struct KeyExchangeGroups {
  std::string server = "X25519MLKEM768";
  // The first one's key share is sent at once.
  std::string client = "X25519MLKEM768:X25519:P-256:P-384";
};

struct TransportSettings {
  // A connection without any packet for this long closes.
  std::chrono::milliseconds idle_timeout{30'000};
  // Sends a ping after this long without sending, so a quiet connection stays open and NAT
  // bindings stay fresh. Zero: no keep-alive.
  std::chrono::milliseconds keep_alive{0};
  // A handshake that has not completed by then fails.
  std::chrono::milliseconds handshake_timeout{10'000};

  // Receive windows: the first credit given, and the most that automatic tuning grows it to.
  std::uint64_t stream_window = 2 << 20;
  std::uint64_t max_stream_window = 16 << 20;
  std::uint64_t connection_window = 8 << 20;
  std::uint64_t max_connection_window = 32 << 20;
  // Bytes a send stream buffers before a write waits for acknowledgements.
  std::size_t stream_send_buffer = 4 << 20;

  // Streams the peer may open at once, of each kind.
  std::uint64_t max_bidi_streams = 1024;
  std::uint64_t max_uni_streams = 1024;

  // Largest datagram payload accepted from the peer.
  std::size_t max_datagram_frame_size = 65535;
  // Datagrams queued in each direction before more are dropped.
  std::size_t datagram_queue = 256;

  // Largest UDP payload sent, from MIN_UDP_PAYLOAD to MAX_UDP_PAYLOAD.
  std::size_t max_udp_payload = 1452;

  // The receive buffer each bound UDP socket asks the kernel for: packets that arrive while the
  // endpoint is busy wait there, and past it they are lost until their sender finds out and sends
  // them again. Unset: the platform layer's default.
  std::optional<std::size_t> socket_receive_buffer;
};

// What one dialled connection sets for itself; what is unset comes from its endpoint's
// `TransportSettings`.
struct ConnectionSettings {
  // In place of `TransportSettings::idle_timeout`. QUIC settles on the shorter of both sides'
  // values, so a shorter one holds for the peer as well without its doing anything.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

} // namespace quorvel::transport
