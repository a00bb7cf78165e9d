#pragma once
// The engine's view of one `quorvel/ip/1` connection to a peer, and of the way such
// connections are made. The engine works only through these two interfaces, so that it runs
// the same over the mesh node and over a scripted connector.

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::mesh {
class DeviceKey;
} // namespace quorvel::mesh

namespace quorvel::base {
class Clock;
}

namespace quorvel::network {

// Close codes and reasons of peer links.
inline constexpr std::uint64_t NO_RULE_CLOSE_CODE = 403;
inline constexpr std::string_view NO_RULE_REASON = "no rule";
inline constexpr std::uint64_t IDLE_CLOSE_CODE = 0;
inline constexpr std::string_view IDLE_REASON = "idle";

// Why a link's connection ended.
struct LinkEnd {
  // The application code when the peer closed the connection with one.
  std::optional<std::uint64_t> peer_code;
  // The connection's close reason, for the log.
  std::string text;
};

class PeerConnection {
public:
  virtual ~PeerConnection() = default;
  // The largest datagram that can be sent now; 0 when the connection takes none.
  virtual std::size_t max_datagram_size() const = 0;
  // Queues one datagram, whose buffer the connection keeps; a failure is not reported
  // (datagrams are unreliable).
  virtual void send_datagram(base::Bytes datagram) = 0;
  // Queues a run of packets in their order, each as the datagram of a whole packet (its kind
  // in front), which the connection makes as it copies them; by default one `send_datagram`
  // each.
  virtual void send_whole_packets(std::span<const base::Bytes> packets) {
    for (const base::Bytes& packet : packets) {
      base::Bytes datagram;
      datagram.reserve(1 + packet.size());
      const base::ByteView head = ip::whole_packet_head();
      datagram.insert(datagram.end(), head.begin(), head.end());
      datagram.insert(datagram.end(), packet.begin(), packet.end());
      send_datagram(std::move(datagram));
    }
  }
  // The datagrams that wait already (at least the next one), oldest first, or how the
  // connection ended.
  virtual boost::asio::awaitable<std::variant<std::vector<base::Bytes>, LinkEnd>>
  read_datagrams() = 0;
  // Returns at once; the reader then sees the connection ended.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // The IP addresses of the connection's direct paths to the peer, in the order reported.
  virtual boost::asio::awaitable<std::vector<base::IpAddress>> direct_path_addresses() = 0;
};

class PeerConnector {
public:
  virtual ~PeerConnector() = default;
  // A proven connection to `peer` with the protocol `quorvel/ip/1`, or why there is none.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<PeerConnection>>>
  connect(crypto::EndpointId peer) = 0;
  // Compares the signed rules with `peer`, now linked, in a task of its own that nobody
  // waits for, when the keeper wants a comparison with it; returns at once.
  virtual void offer_rules_exchange(const crypto::EndpointId& peer) = 0;
  // The IP addresses at which the network's map says `peer` takes direct connections, linked
  // or not; never waits.
  virtual std::vector<base::IpAddress>
  announced_addresses(const crypto::EndpointId& peer) const = 0;
};

// What the connector needs to compare the signed rules with linked peers: the control plane
// the rules come from, the pool for the keeper's files and the tasks that own the comparisons.
// Both must outlive the connector.
struct RulesExchangeOffer {
  mesh::ControlPlaneAddress control;
  boost::asio::thread_pool* files = nullptr;
  base::StopSource* tasks = nullptr;
};

// Connects over `node` (which the connector keeps), proves `key`'s post-quantum key on every
// new connection and records the connection's half. `key` and `clock` must outlive it.
// Without `rules` it offers no rules exchange.
std::shared_ptr<PeerConnector> make_mesh_peer_connector(const mesh::MeshNode& node,
                                                        std::shared_ptr<const mesh::DeviceKey> key,
                                                        base::Clock& clock,
                                                        std::optional<RulesExchangeOffer> rules);

} // namespace quorvel::network
