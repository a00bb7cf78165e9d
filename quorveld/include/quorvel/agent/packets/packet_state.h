#pragma once
// The state of this machine's private network that the `quorvel/ip/1` handler, the packet
// pump and the links to other machines share: the peers that connect here with their
// conversations and talks, the machine's own links to other machines, where each private
// address leads, and the way to this computer's adapter.
//
// One owner keeps it all: the packets' executor (`executor()`, a strand of the agent's loop, or
// the loop itself where that runs on one thread). The three roads, the pump, the link tasks, the
// handler's carrying of a peer's packets and the forwarded flows of the peers all run there, so
// the tables are touched by one at a time, and a packet takes no lock on its way. Every member
// function but `view`, `network` and `has_packet_sink` is called on the owner. Other threads
// read the view: an immutable snapshot that the owner replaces whole after each change of the
// network or of the sink.
//
// The three roads of a packet:
//
//     peer's datagram      handle_peer_packet    this machine: conversation check, the adapter
//                                                elsewhere: the peer's talks (forwarded)
//     adapter's packet     route_adapter_packet  a peer's reply, or a link to another machine
//     link's datagram      deliver_link_packet   the reply of another machine, to the adapter

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/flows/talks.h"
#include "quorvel/agent/packets/packet_connection.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/ip/packets/conversation_table.h"
#include "quorvel/ip/packets/device_addresses.h"
#include "quorvel/ip/packets/packet_flow.h"
#include "quorvel/ip/packets/refusal.h"

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/proto/peer_map.h"
#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view PACKETS_TARGET = "quorveld::packets";
inline constexpr std::size_t LINK_QUEUE_PACKETS = 64;
inline constexpr std::size_t NETWORK_USE_NOTES = 64;
inline constexpr std::chrono::seconds LINK_FAILED_PAUSE{5};

// Close reasons of `quorvel/ip/1`.
inline constexpr proto::CloseReason CLOSE_NO_RULE{403, "no rule"};
inline constexpr proto::CloseReason CLOSE_NO_NETWORK_SERVICE{503, "no network service"};
inline constexpr proto::CloseReason CLOSE_REVOKED{403, "revoked"};
inline constexpr proto::CloseReason CLOSE_REPLACED{0, "replaced"};
inline constexpr proto::CloseReason CLOSE_LINK_IDLE{0, "idle"};

// The network's private address plan as this machine knows it from the signed rules.
struct PrivateNetworkInfo {
  base::Ipv4Address ipv4_block;  // the base of the /20
  base::Ipv6Address ipv6_prefix; // the /48, in the first six bytes
  crypto::EndpointId own;
  std::optional<std::uint16_t> own_host;

  friend bool operator==(const PrivateNetworkInfo&, const PrivateNetworkInfo&) = default;
};

// A device's private addresses: the /48 with the first ten bytes of its id, and, with a host
// number, the /20 with the number's low 12 bits.
ip::DeviceAddresses private_addresses_of(const PrivateNetworkInfo& network,
                                         const crypto::EndpointId& device,
                                         std::optional<std::uint16_t> host);

// What the rules give a peer here: the ports of a machine rule from the peer to this machine,
// and the ports that the port rules give a person's device on it.
proto::PortRanges peer_local_access(const Trust& trust, const crypto::EndpointId& peer);
bool has_subnet_rights(const Trust& trust, const crypto::EndpointId& peer);
// Local access, subnet rights or the exit right.
bool has_packet_rights(const Trust& trust, const crypto::EndpointId& peer);

// What one connection of a peer used: the (port, udp) pairs audited as allowed and as refused,
// and the conversations it opened to this machine.
struct ConnectionUse {
  std::set<std::pair<std::uint16_t, bool>> allowed;
  std::set<std::pair<std::uint16_t, bool>> refused;
  std::uint64_t conversations = 0;
};

struct LinkIdle {};
struct LinkConnecting {
  std::vector<base::Bytes> queued;
};
struct LinkConnected {
  std::shared_ptr<PacketConnection> connection;
};
struct LinkFailed {
  base::Clock::time_point until;
};
using LinkState = std::variant<LinkIdle, LinkConnecting, LinkConnected, LinkFailed>;

// What threads other than the owner read of the packet state.
struct PacketView {
  std::optional<PrivateNetworkInfo> network;
  // This machine's private addresses in `network`.
  std::optional<ip::DeviceAddresses> own;
  // Whether packets for this computer have somewhere to go.
  bool has_sink = false;
};

class PacketState : public std::enable_shared_from_this<PacketState> {
public:
  struct Setup {
    std::shared_ptr<const Trust> trust;
    std::shared_ptr<Audit> audit;
    // Null where nothing may be forwarded (tests of this machine's own packets).
    std::shared_ptr<Flows> flows;
    base::Clock& clock;
    // The owner is a strand of it (see above); the talks' flows run there too. Empty only where
    // a test calls the roads on its own thread and starts no task.
    boost::asio::any_io_executor executor;
    crypto::EndpointId own;
    // This machine's private addresses as published for others (the HTTPS front).
    std::shared_ptr<base::WatchValue<std::vector<base::IpAddress>>> own_addresses;
    // Starts the link task towards a machine; false when none can be started.
    std::function<bool(std::shared_ptr<PacketState>, const crypto::EndpointId&)> start_link;
    // The network's map as the signed rules let this machine see it, which private names are
    // answered from and a person's device's IPv4 address is taken from; without one no
    // device's name is known.
    std::shared_ptr<const mesh::NetworkMapChannel> network_map;
  };

  // Made shared: the links it starts hold it.
  explicit PacketState(Setup setup);
  PacketState(const PacketState&) = delete;
  PacketState& operator=(const PacketState&) = delete;

  // The owner: where every task that touches this state runs.
  const boost::asio::any_io_executor& executor() const { return owner_; }
  const Trust& trust() const { return *setup_.trust; }
  base::Clock& clock() const { return setup_.clock; }
  const crypto::EndpointId& own() const { return setup_.own; }

  // The connection becomes the peer's current one (a previous one is closed "replaced");
  // false while the network is not known.
  bool attach_peer_connection(const crypto::EndpointId& peer,
                              std::shared_ptr<PacketConnection> connection);
  // Only when it is still the current one.
  void detach_peer_connection(const crypto::EndpointId& peer,
                              const std::shared_ptr<PacketConnection>& connection);

  // Any thread: the snapshot the owner published last, never null.
  std::shared_ptr<const PacketView> view() const { return view_.load(); }
  // Any thread, from the view.
  std::optional<PrivateNetworkInfo> network() const { return view()->network; }
  // The network changed: the peers' addresses, the address map and the destinations follow.
  void apply_network_info(std::optional<PrivateNetworkInfo> network);
  // The map of the network or the rules changed: each peer's addresses are worked out again
  // (a person's device may get, change or lose its IPv4 address while linked), and the
  // address map and the sources its talks take follow.
  void refresh_peer_addresses();
  const std::shared_ptr<const mesh::NetworkMapChannel>& network_map() const {
    return setup_.network_map;
  }
  void rebuild_destinations();
  // After a change of the rules: connections and links without rights are closed "revoked".
  void revoke_unallowed_peers();
  // The adapter went: peers that only reached this machine itself are closed.
  void close_peers_without_rights();
  // Publishes this machine's addresses (IPv6 first), or none while `on` is false.
  void publish_own_addresses(bool on);

  // Where packets for this computer go; none without the network service.
  void set_packet_sink(std::function<void(base::Bytes)> sink);
  // Any thread, from the view.
  bool has_packet_sink() const { return view()->has_sink; }
  // The /20 the network service's adapter carries, which private names are answered in.
  void set_helper_address(std::optional<base::Ipv4Address> address);
  void set_dropped_udp_ports(std::vector<std::uint16_t> ports);

  // The three roads (see above).
  void handle_peer_packet(const crypto::EndpointId& peer, base::Bytes packet, ConnectionUse& use);
  void route_adapter_packet(base::ByteView packet);
  void deliver_link_packet(const crypto::EndpointId& machine, base::ByteView packet);

  // The link task's steps: keep the new connection and send what waited (false when the
  // entry is gone, not connecting, or no right towards the machine is left), note a failed
  // connect, and note the end of a kept link (a 403 from the machine pauses new attempts).
  bool keep_link(const crypto::EndpointId& machine, std::shared_ptr<PacketConnection> connection);
  void mark_link_failed(const crypto::EndpointId& machine);
  void end_link(const crypto::EndpointId& machine,
                const std::shared_ptr<PacketConnection>& connection, bool refused);

  // Ends what is idle at `now`; at shutdown `now` is 300 s ahead, which ends every record.
  void sweep_packet_tables(base::Clock::time_point now);

  // At shutdown: every peer's conversations that still run end, and its exit session and
  // destination records with their records; the pass stops once it ran for `limit`.
  void end_forwarded_records(std::chrono::steady_clock::duration limit);

  // For tests: the state of the link towards `machine`, none without an entry.
  std::optional<LinkState> link_state_for_test(const crypto::EndpointId& machine) const;
  bool has_peer_entry_for_test(const crypto::EndpointId& peer) const;

private:
  struct PeerEntry {
    ip::ConversationTable open;
    proto::PortRanges local_ports;
    std::shared_ptr<CurrentPacketConnection> current;
    std::shared_ptr<PacketConnection> connection;
    std::shared_ptr<Talks> talks;
    ip::DeviceAddresses addresses;
  };
  struct LinkEntry {
    LinkState state;
    ip::ConversationTable open;
    proto::PortRanges ports;
    ip::DeviceAddresses addresses;
  };
  struct Destination {
    crypto::EndpointId device;
    ip::DeviceAddresses addresses;
  };

  ip::DeviceAddresses addresses_of(const PrivateNetworkInfo& network,
                                   const crypto::EndpointId& device) const;
  void readdress_peers(const PrivateNetworkInfo& network);
  void rebuild_address_map();
  void publish_view();
  void write_to_sink(base::Bytes packet) const;
  // Whether the adapter's packet was for the network's resolver, which answers it or drops it.
  bool answer_private_name(const ip::PacketFlow& flow, base::ByteView packet) const;
  void refuse_into_adapter(base::ByteView packet, ip::RefusalKind kind) const;
  void note_network_use_once(const crypto::EndpointId& peer,
                             std::set<std::pair<std::uint16_t, bool>>& notes, std::uint16_t port,
                             bool udp, proto::Outcome outcome) const;
  std::vector<std::shared_ptr<Talks>> all_talks() const;

  // Set once.
  Setup setup_;
  const boost::asio::any_io_executor owner_;

  // Owned by `owner_`.
  std::map<crypto::EndpointId, PeerEntry> peers_;
  // Whose each peer's address is; follows `peers_`.
  std::map<base::IpAddress, crypto::EndpointId> address_map_;
  std::optional<PrivateNetworkInfo> network_;
  // This machine's addresses in `network_`, worked out once per network rather than per packet.
  std::optional<ip::DeviceAddresses> own_addresses_;
  std::map<crypto::EndpointId, LinkEntry> links_;
  std::map<base::IpAddress, Destination> destinations_;
  std::function<void(base::Bytes)> sink_;
  std::optional<base::Ipv4Address> helper_address_;
  std::vector<std::uint16_t> dropped_udp_;

  // Written by `owner_` only, after each change of `network_` or `sink_`; never null.
  std::atomic<std::shared_ptr<const PacketView>> view_;
};

} // namespace quorvel::agent
