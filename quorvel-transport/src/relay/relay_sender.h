#pragma once
// Relay ways: packets to a peer's endpoint id through one of the endpoint's relay sessions.
//
// Below QUIC a way is a sender and a remote socket address, and the handshake guard, Retry
// tokens and way equality all key on that address. A relay has no address per peer, so each
// peer id reached through a relay gets a stand-in address of the endpoint's own: an IPv6
// unique-local address of a prefix drawn at random per endpoint, never sent anywhere. One
// peer has one stand-in for the endpoint's life, the same through every relay, so that a
// Retry token issued through one relay holds when the client comes back.

#include "paths/way.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_client.h"

#include "quorvel/base/socket_address.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::transport::detail {

// The stand-in addresses of the peers reached through relays. On the endpoint's strand.
class StandInAddresses {
public:
  StandInAddresses();

  // The peer's stand-in, made on first use.
  base::SocketAddress address_of(const EndpointId& peer);
  // The peer a stand-in stands for; null for any other address.
  const EndpointId* peer_of(const base::SocketAddress& address) const;

private:
  std::array<std::uint8_t, 6> prefix_{};
  std::uint64_t next_ = 1;
  // Hashed: every packet that comes through a relay looks its sender up.
  std::unordered_map<EndpointId, base::SocketAddress> by_peer_;
  std::map<base::SocketAddress, EndpointId> by_address_;
};

// Packets kept while a relay session connects, so that a connection dialled through a relay
// that is not up yet does not wait a whole loss timeout for its first packets.
inline constexpr std::size_t MAX_PACKETS_WHILE_CONNECTING = 64;

// The sender of every relay way through one relay. It outlives the sessions with that relay
// (ways hold a pointer to it), so the endpoint keeps it for its own life; a session that
// comes up attaches its client, one that ends detaches it.
class RelaySender final : public WaySender {
public:
  RelaySender(RelayUrl url, StandInAddresses& stand_ins)
      : url_(std::move(url)), stand_ins_(stand_ins) {}

  PathKind kind() const override { return PathKind::Relay; }
  base::SocketAddress local_address() const override { return {}; }
  // A grouped entry becomes as many frames, queued under one lock of the session's queue.
  bool supports_segmentation() const override { return true; }
  const RelayUrl* relay_url() const override { return &url_; }
  // Queues each packet on the session for the peer its stand-in names. While the session
  // connects, packets wait (up to MAX_PACKETS_WHILE_CONNECTING); without a session the first
  // packet fails, kind ConnectionReset.
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override;
  boost::asio::awaitable<base::Result<void>> wait_writable() override;

  // A session is connecting: packets wait for it.
  void on_connecting();
  // The session is up: the waiting packets go out through it.
  void attach(std::shared_ptr<RelayClient> client);
  // The session ended or failed to start: waiting packets are dropped.
  void detach();
  bool is_up() const { return client_ != nullptr; }
  const std::shared_ptr<RelayClient>& client() const { return client_; }

private:
  RelayUrl url_;
  StandInAddresses& stand_ins_;
  std::shared_ptr<RelayClient> client_;
  bool connecting_ = false;
  std::deque<std::pair<EndpointId, base::Bytes>> waiting_;
  // Kept between sends for their memory: the entries for the session, and the index in the
  // batch of each entry's datagram.
  std::vector<RelayPacketsOut> outgoing_;
  std::vector<std::size_t> outgoing_at_;
};

} // namespace quorvel::transport::detail
