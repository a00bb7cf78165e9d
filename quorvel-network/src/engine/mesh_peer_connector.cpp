// Peer links over the mesh node.
#include "quorvel/network/engine/peer_connection.h"
#include "quorvel/network/engine/peer_link.h"

#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_tasks.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/base/clock.h"

#include <utility>
#include <variant>

namespace quorvel::network {
namespace {

// Adapts one transport connection, which it owns, to the interface the packet code uses. Send
// results are discarded, so callers learn that the link has ended from read_datagrams and not from
// a send.
class MeshPeerConnection final : public PeerConnection {
public:
  explicit MeshPeerConnection(transport::Connection connection)
      : connection_(std::move(connection)) {}

  std::size_t max_datagram_size() const override { return connection_.max_datagram_size(); }

  void send_datagram(base::Bytes datagram) override {
    (void)connection_.send_datagram(std::move(datagram));
  }

  void send_whole_packets(std::span<const base::Bytes> packets) override {
    std::vector<transport::DatagramParts> datagrams;
    datagrams.reserve(packets.size());
    // Each datagram is described as two parts, the common head and the packet, so no joined buffer
    // is built here. The caller must pass only packets that fit in one datagram together with the
    // head; larger ones have to be split and sent through send_datagram.
    for (const base::Bytes& packet : packets) {
      datagrams.push_back({ip::whole_packet_head(), packet});
    }
    (void)connection_.send_datagrams(datagrams);
  }

  // Gives a batch of at most DATAGRAMS_PER_READ datagrams or, when the read fails, a LinkEnd. A
  // failure is a value here, so the reading loop has a single way to stop.
  boost::asio::awaitable<std::variant<std::vector<base::Bytes>, LinkEnd>>
  read_datagrams() override {
    base::Result<std::vector<base::Bytes>> datagrams =
        co_await connection_.read_datagrams(ip::DATAGRAMS_PER_READ);
    if (datagrams) {
      co_return std::move(*datagrams);
    }
    LinkEnd end;
    // The close reason is preferred to the read error because it tells who closed the connection.
    // peer_code is filled in only for a close by the peer, which keeps a peer's code apart from a
    // local close or another failure.
    if (std::optional<transport::CloseReason> reason = connection_.close_reason()) {
      if (reason->kind == transport::CloseReason::Kind::ByPeer) {
        end.peer_code = reason->code;
      }
      end.text = reason->to_string();
    } else {
      end.text = datagrams.error().chain_text();
    }
    co_return end;
  }

  void close(std::uint64_t code, std::string_view reason) override {
    connection_.close(code, reason);
  }

  boost::asio::awaitable<std::vector<base::IpAddress>> direct_path_addresses() override {
    std::vector<base::IpAddress> addresses;
    const transport::ConnectionStats stats = co_await connection_.stats();
    for (const transport::PathStats& path : stats.paths) {
      // Other kinds of path are skipped, so the list is empty when no direct path exists. Ports
      // are dropped, so two direct paths that differ only by port give the same address twice.
      if (path.kind == transport::PathKind::Direct) {
        addresses.push_back(path.remote.ip);
      }
    }
    co_return addresses;
  }

private:
  transport::Connection connection_;
};

// Opens peer links through a mesh node and uses the same node and key for rules exchanges. The
// clock is held by reference and must outlive the connector and any connect still running on it.
class MeshPeerConnector final : public PeerConnector {
public:
  MeshPeerConnector(mesh::MeshNode node, std::shared_ptr<const mesh::DeviceKey> key,
                    base::Clock& clock, std::optional<RulesExchangeOffer> rules)
      : node_(std::move(node)), key_(std::move(key)), clock_(clock), rules_(std::move(rules)) {}

  // Does nothing when no offer was given. An offer must hold non-null files and tasks, as both are
  // dereferenced here, and the result of the comparison is discarded.
  void offer_rules_exchange(const crypto::EndpointId& peer) override {
    if (!rules_) {
      return;
    }
    (void)mesh::compare_rules_with_device(mesh::RulesSession{node_, key_}, rules_->control, peer,
                                          *rules_->files, *rules_->tasks);
  }

  std::vector<base::IpAddress> announced_addresses(const crypto::EndpointId& peer) const override {
    std::vector<base::IpAddress> addresses;
    if (!node_.lookup) {
      return addresses;
    }
    for (const transport::TransportAddress& address : node_.lookup->addresses(peer)) {
      // Only entries that hold a socket address have an IP to report, so a peer known by other
      // kinds of address alone gives an empty list.
      if (const auto* direct = std::get_if<base::SocketAddress>(&address)) {
        addresses.push_back(direct->ip);
      }
    }
    return addresses;
  }

  // Opens the connection, sizes its queue, exchanges the pq proof and only then registers the
  // connection and hands it out. A failed connect or proof returns its error, so a connection
  // without a completed proof is neither registered nor given to the caller. The peer id is taken
  // by value because the coroutine can outlast the caller's argument.
  boost::asio::awaitable<base::Result<std::shared_ptr<PeerConnection>>>
  connect(crypto::EndpointId peer) override {
    std::vector<std::string> protocols{std::string(proto::IP_PROTOCOL)};
    const transport::ConnectionSettings settings{.idle_timeout = LINK_IDLE_TIMEOUT};
    base::Result<transport::Connection> connection =
        co_await node_.endpoint.connect(peer, std::move(protocols), settings);
    if (!connection) {
      co_return std::move(connection.error());
    }
    // Sized before the proof is awaited, so datagrams that arrive during that wait already fall
    // under the link's own queue limit.
    connection->set_datagram_queue(ip::PEER_LINK_DATAGRAM_QUEUE);
    base::Result<mesh::PqExchange> proven =
        co_await mesh::exchange_pq_proof(*connection, *key_, clock_);
    if (!proven) {
      co_return std::move(proven.error());
    }
    (void)mesh::register_device_connection_half(node_, *connection);
    // The move comes last because the registration before it still needs the connection.
    co_return std::make_shared<MeshPeerConnection>(std::move(*connection));
  }

private:
  mesh::MeshNode node_;
  std::shared_ptr<const mesh::DeviceKey> key_;
  base::Clock& clock_;
  std::optional<RulesExchangeOffer> rules_;
};

} // namespace

// The node is copied and the key shared, so the caller may drop its own; the clock is only
// referenced.
std::shared_ptr<PeerConnector> make_mesh_peer_connector(const mesh::MeshNode& node,
                                                        std::shared_ptr<const mesh::DeviceKey> key,
                                                        base::Clock& clock,
                                                        std::optional<RulesExchangeOffer> rules) {
  return std::make_shared<MeshPeerConnector>(node, std::move(key), clock, std::move(rules));
}

} // namespace quorvel::network
