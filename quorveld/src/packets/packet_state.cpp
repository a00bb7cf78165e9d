/*
 * Keeps the tables that decide who may send packets through this machine and where packets go:
 * connected peers, outgoing links to other machines, and the maps from addresses to devices. The
 * trust gives the rights and host numbers, the network info gives the ranges, and addresses are
 * derived from both. A change of network or rules recomputes the addresses, rebuilds the maps and
 * closes connections that lost their rights. A periodic sweep drops entries that nothing uses any
 * more. Connections are closed after the walk over a table, so that a close cannot disturb the
 * iteration.
 */
#include "quorvel/agent/packets/packet_state.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <algorithm>
#include <iterator>

namespace quorvel::agent {
namespace {

// The 12 bits that a /20 block leaves for the host, 32 - 20, so host numbers run up to 4095.
constexpr std::uint16_t HOST_BITS = 0x0FFF;
constexpr unsigned NETWORK_BLOCK_BITS = 20;

void close_connection(PacketConnection& connection, const proto::CloseReason& reason) {
  connection.connection().close(reason.code, reason.reason);
}

void add_addresses(std::map<base::IpAddress, crypto::EndpointId>& map,
                   const ip::DeviceAddresses& addresses, const crypto::EndpointId& device) {
  // Assignment means that the last device added wins if two have the same address.
  map[addresses.v6] = device;
  if (addresses.v4) {
    map[*addresses.v4] = device;
  }
}

// The sources a peer's packets may carry through this machine.
std::vector<base::IpAddress> sources_of(const ip::DeviceAddresses& addresses) {
  std::vector<base::IpAddress> sources{addresses.v6};
  if (addresses.v4) {
    sources.emplace_back(*addresses.v4);
  }
  return sources;
}

} // namespace

// Every device gets an IPv6 address derived from its id; an IPv4 address needs a host number.
ip::DeviceAddresses private_addresses_of(const PrivateNetworkInfo& network,
                                         const crypto::EndpointId& device,
                                         std::optional<std::uint16_t> host) {
  ip::DeviceAddresses addresses;
  addresses.v6 = proto::private_ipv6_address(
      proto::NetworkRanges{network.ipv4_block, network.ipv6_prefix}, device);
  if (host) {
    const auto number = static_cast<std::uint16_t>(*host & HOST_BITS);
    base::Ipv4Address v4 = network.ipv4_block;
    v4.octets[2] = static_cast<std::uint8_t>(v4.octets[2] | (number >> 8));
    v4.octets[3] = static_cast<std::uint8_t>(v4.octets[3] | (number & 0xFF));
    addresses.v4 = v4;
  }
  return addresses;
}

// Collects the port ranges a peer may reach on this machine itself. The two sources are joined
// without merging, so ranges may overlap; an empty result means no local access.
proto::PortRanges peer_local_access(const Trust& trust, const crypto::EndpointId& peer) {
  proto::PortRanges ranges = trust.machine_for_peer(peer).to_here;
  // A person's device reaches this machine on the ports of its port rules here; a peer of the
  // trusted-peers file gets nothing here that the rules do not give it.
  if (trust.is_signed() && !trust.local().contains(peer)) {
    const proto::PortRanges ports = trust.peer_ports(peer);
    ranges.insert(ranges.end(), ports.begin(), ports.end());
  }
  return ranges;
}

// A missing grant and a grant with neither networks nor hosts both count as no rights.
bool has_subnet_rights(const Trust& trust, const crypto::EndpointId& peer) {
  const std::shared_ptr<const BehindGrant> grant = trust.behind_for_peer(peer);
  return grant && (!grant->networks.empty() || !grant->hosts.empty());
}

// One of three rights is enough: ports on this machine, something behind it, or its use as an
// exit. revoke_unallowed_peers tests the same three against the ports it has just stored, so a new
// kind of right has to be added in both places.
bool has_packet_rights(const Trust& trust, const crypto::EndpointId& peer) {
  return !peer_local_access(trust, peer).empty() || has_subnet_rights(trust, peer) ||
         trust.peer_may_use_exit(peer);
}

namespace {

// An empty executor is passed through as it is, without being wrapped.
boost::asio::any_io_executor owner_of(const boost::asio::any_io_executor& executor) {
  return executor ? base::task_executor(executor) : executor;
}

} // namespace

// owner_ reads setup_ and not the moved-from parameter, so setup_ has to be declared before it in
// the class. The view starts as an empty object, so it can be read before anything is published.
PacketState::PacketState(Setup setup)
    : setup_(std::move(setup)), owner_(owner_of(setup_.executor)),
      view_(std::make_shared<const PacketView>()) {}

// The own host number comes from the network info, another machine's from its grant. The network
// is a parameter because apply_network_info needs addresses in the new network before storing it.
ip::DeviceAddresses PacketState::addresses_of(const PrivateNetworkInfo& network,
                                              const crypto::EndpointId& device) const {
  const std::optional<std::uint16_t> host =
      device == setup_.own ? network.own_host : setup_.trust->machine_for_peer(device).host;
  ip::DeviceAddresses addresses = private_addresses_of(network, device, host);
  // Only machines have a machine grant; a person's device has the IPv4 address that the map of
  // the network, seen through the same rules, gives it in the network's block.
  if (!addresses.v4 && device != setup_.own && setup_.network_map) {
    const std::optional<proto::PeerMap> map = setup_.network_map->current().value.peer_map;
    if (map) {
      const auto found = std::ranges::find_if(
          map->peers, [&](const proto::Peer& peer) { return peer.id == device; });
      if (found != map->peers.end() && found->v4 &&
          proto::same_prefix(found->v4->octets, network.ipv4_block.octets, NETWORK_BLOCK_BITS)) {
        addresses.v4 = *found->v4;
      }
    }
  }
  return addresses;
}

// Has to be called after each change to network_, own_addresses_ or sink_. A whole new view is
// stored instead of editing the old one, so a reader holding the former pointer still sees values
// that belong together.
void PacketState::publish_view() {
  view_.store(std::make_shared<const PacketView>(
      PacketView{network_, own_addresses_, static_cast<bool>(sink_)}));
}

// Makes the connection the peer's current one and returns false when no network is known, since
// there are no addresses to give it. An existing entry is reused, so its conversations and talks
// outlive a reconnect.
bool PacketState::attach_peer_connection(const crypto::EndpointId& peer,
                                         std::shared_ptr<PacketConnection> connection) {
  if (!network_) {
    return false;
  }
  auto [entry, added] = peers_.try_emplace(peer);
  PeerEntry& held = entry->second;
  held.addresses = addresses_of(*network_, peer);
  held.local_ports = peer_local_access(*setup_.trust, peer);
  if (added) {
    held.current = std::make_shared<CurrentPacketConnection>();
  }
  if (held.talks) {
    held.talks->set_peer_addresses(sources_of(held.addresses));
  } else if (setup_.flows) {
    // The talks share held.current, the cell that is filled below, so a later connection reaches
    // them without their being rebuilt.
    held.talks =
        std::make_shared<Talks>(owner_, Talks::Setup{setup_.flows, setup_.audit, peer,
                                                     sources_of(held.addresses), held.current});
  }
  std::shared_ptr<PacketConnection> replaced = std::exchange(held.connection, connection);
  held.current->set(std::move(connection));
  add_addresses(address_map_, held.addresses, peer);
  // The old connection is closed last. The entry already holds the new one by then, so a detach
  // for the old one no longer matches and leaves the new one alone.
  if (replaced) {
    close_connection(*replaced, CLOSE_REPLACED);
  }
  return true;
}

void PacketState::detach_peer_connection(const crypto::EndpointId& peer,
                                         const std::shared_ptr<PacketConnection>& connection) {
  auto entry = peers_.find(peer);
  // A late detach of a replaced connection must not remove its successor, hence the comparison.
  // The entry itself stays for its conversations until sweep_packet_tables finds nothing live in
  // it.
  if (entry == peers_.end() || entry->second.connection != connection) {
    return;
  }
  entry->second.connection.reset();
  entry->second.current->clear_if(connection);
}

void PacketState::rebuild_address_map() {
  address_map_.clear();
  for (const auto& [peer, entry] : peers_) {
    add_addresses(address_map_, entry.addresses, peer);
  }
}

// Talks are told about changed addresses alone, but the address map is rebuilt in full, which also
// removes addresses that peers no longer have.
void PacketState::readdress_peers(const PrivateNetworkInfo& network) {
  for (auto& [peer, entry] : peers_) {
    ip::DeviceAddresses addresses = addresses_of(network, peer);
    if (addresses == entry.addresses) {
      continue;
    }
    entry.addresses = std::move(addresses);
    if (entry.talks) {
      entry.talks->set_peer_addresses(sources_of(entry.addresses));
    }
  }
  rebuild_address_map();
}

void PacketState::refresh_peer_addresses() {
  if (network_) {
    readdress_peers(*network_);
  }
}

// Peers and own addresses are worked out from the new info before it is stored, but
// rebuild_destinations reads network_ and so has to follow the assignment. Without a network,
// peers keep their last addresses, while the own addresses and the destinations become empty.
void PacketState::apply_network_info(std::optional<PrivateNetworkInfo> known) {
  if (known) {
    readdress_peers(*known);
    own_addresses_ = addresses_of(*known, setup_.own);
  } else {
    rebuild_address_map();
    own_addresses_.reset();
  }
  network_ = std::move(known);
  rebuild_destinations();
  publish_view();
}

// Maps both addresses of each other machine in the trust to that machine. This machine is left
// out, so its own addresses are no destination. The new map is built aside and moved in at the
// end.
void PacketState::rebuild_destinations() {
  std::map<base::IpAddress, Destination> map;
  std::map<crypto::EndpointId, ip::DeviceAddresses> devices;
  if (network_) {
    for (const auto& [device, grant] : setup_.trust->machines_snapshot()) {
      if (device == setup_.own) {
        continue;
      }
      const ip::DeviceAddresses addresses = private_addresses_of(*network_, device, grant.host);
      devices[device] = addresses;
      map[addresses.v6] = Destination{device, addresses};
      if (addresses.v4) {
        map[*addresses.v4] = Destination{device, addresses};
      }
    }
  }
  for (auto& [device, entry] : links_) {
    // A link whose machine is not in the trust's list keeps the addresses it had.
    if (auto found = devices.find(device); found != devices.end()) {
      entry.addresses = found->second;
    }
  }
  destinations_ = std::move(map);
}

// Stores each peer's and link's current ports and closes the connections whose rights are gone.
// Peer entries stay in the table, but a link without ports is erased together with any packets
// queued in it; keep_link then finds no entry and turns a late connection down.
void PacketState::revoke_unallowed_peers() {
  std::vector<std::shared_ptr<PacketConnection>> revoked;
  for (auto& [peer, entry] : peers_) {
    entry.local_ports = peer_local_access(*setup_.trust, peer);
    if (entry.local_ports.empty() && entry.connection && !has_subnet_rights(*setup_.trust, peer) &&
        !setup_.trust->peer_may_use_exit(peer)) {
      revoked.push_back(entry.connection);
    }
  }
  rebuild_destinations();
  for (auto entry = links_.begin(); entry != links_.end();) {
    entry->second.ports = setup_.trust->machine_for_peer(entry->first).from_here;
    if (!entry->second.ports.empty()) {
      ++entry;
      continue;
    }
    if (auto* connected = std::get_if<LinkConnected>(&entry->second.state)) {
      revoked.push_back(connected->connection);
    }
    entry = links_.erase(entry);
  }
  for (const std::shared_ptr<PacketConnection>& connection : revoked) {
    close_connection(*connection, CLOSE_REVOKED);
  }
}

// Local ports do not count here, unlike in revoke_unallowed_peers: a peer that could reach just
// this machine's own ports is closed, while one with subnet or exit rights stays. The pump calls
// this when the network service's link stops working.
void PacketState::close_peers_without_rights() {
  std::vector<std::shared_ptr<PacketConnection>> closed;
  for (const auto& [peer, entry] : peers_) {
    if (entry.connection && !has_subnet_rights(*setup_.trust, peer) &&
        !setup_.trust->peer_may_use_exit(peer)) {
      closed.push_back(entry.connection);
    }
  }
  for (const std::shared_ptr<PacketConnection>& connection : closed) {
    close_connection(*connection, CLOSE_NO_NETWORK_SERVICE);
  }
}

void PacketState::publish_own_addresses(bool on) {
  if (!setup_.own_addresses) {
    return;
  }
  std::vector<base::IpAddress> list;
  if (on && own_addresses_) {
    list.emplace_back(own_addresses_->v6);
    if (own_addresses_->v4) {
      list.emplace_back(*own_addresses_->v4);
    }
  }
  // Watchers are not woken for an unchanged list. The comparison depends on the order, so IPv6 is
  // put first each time.
  if (setup_.own_addresses->current().value != list) {
    setup_.own_addresses->set(std::move(list));
  }
}

void PacketState::set_packet_sink(std::function<void(base::Bytes)> sink) {
  sink_ = std::move(sink);
  // The view records whether there is a sink, so it has to be published again both when one is set
  // and when it is cleared.
  publish_view();
}

void PacketState::set_helper_address(std::optional<base::Ipv4Address> address) {
  helper_address_ = address;
}

void PacketState::set_dropped_udp_ports(std::vector<std::uint16_t> ports) {
  dropped_udp_ = std::move(ports);
}

void PacketState::write_to_sink(base::Bytes packet) const {
  // Without a sink the packet is dropped silently.
  if (sink_) {
    sink_(std::move(packet));
  }
}

void PacketState::refuse_into_adapter(base::ByteView packet, ip::RefusalKind kind) const {
  // Some packets get no answer; then nothing is written.
  if (std::optional<base::Bytes> answer = ip::build_refusal(packet, kind)) {
    write_to_sink(std::move(*answer));
  }
}

void PacketState::note_network_use_once(const crypto::EndpointId& peer,
                                        std::set<std::pair<std::uint16_t, bool>>& notes,
                                        std::uint16_t port, bool udp,
                                        proto::Outcome outcome) const {
  // The size is tested first, so a full set takes no more pairs and later ports go unrecorded,
  // which bounds both memory and records. Port and protocol count together: 53 over UDP and 53
  // over TCP are two notes. A pair is remembered even when there is no audit log.
  if (notes.size() >= NETWORK_USE_NOTES || !notes.emplace(port, udp).second) {
    return;
  }
  if (setup_.audit) {
    append_audit_record(*setup_.audit, peer,
                        proto::AuditEvent{proto::AuditEvent::NetworkUse{port, udp, outcome}});
  }
}

void PacketState::sweep_packet_tables(base::Clock::time_point now) {
  // The talks write their end records; they are swept before the tables, over a list of their
  // own, so that nothing they do meets a table half walked.
  for (const std::shared_ptr<Talks>& talks : all_talks()) {
    talks->sweep(now);
  }
  for (auto entry = peers_.begin(); entry != peers_.end();) {
    PeerEntry& held = entry->second;
    ip::expire_conversations(held.open, now);
    // Each of the three keeps a peer: open conversations, a connection, or talks that still hold
    // something.
    const bool live =
        held.open.size() > 0 || held.connection || (held.talks && held.talks->holds_anything());
    entry = live ? std::next(entry) : peers_.erase(entry);
  }
  // Follows the peer loop because it keeps the addresses of peers that are still in the table.
  std::erase_if(address_map_, [&](const auto& owned) { return !peers_.contains(owned.second); });
  std::vector<std::shared_ptr<PacketConnection>> idle;
  for (auto entry = links_.begin(); entry != links_.end();) {
    LinkEntry& link = entry->second;
    ip::expire_conversations(link.open, now);
    // A connecting link is kept for the packets that wait on it; a connected one without
    // conversations is closed.
    const bool keep = std::visit(
        base::Overloaded{
            [](const LinkConnecting&) { return true; },
            [&](const LinkConnected& connected) {
              if (link.open.size() == 0) {
                idle.push_back(connected.connection);
              }
              return link.open.size() > 0;
            },
            [&](const base::OneOf<LinkIdle, LinkFailed> auto&) { return link.open.size() > 0; },
        },
        link.state);
    entry = keep ? std::next(entry) : links_.erase(entry);
  }
  // The idle links have already left the table, so an end_link call for one of them finds nothing
  // to change.
  for (const std::shared_ptr<PacketConnection>& connection : idle) {
    close_connection(*connection, CLOSE_LINK_IDLE);
  }
}

// Ends the forwarded conversations of each peer and sweeps them so that their records get written.
// The limit is tested between peers against real elapsed time: one peer's work may overrun it, and
// the peers after that are left out.
void PacketState::end_forwarded_records(std::chrono::steady_clock::duration limit) {
  const auto started = std::chrono::steady_clock::now();
  // Sweeping as if USE_NOTED_FOR had already passed lets records be judged now that would
  // otherwise wait that long.
  const base::Clock::time_point judging = setup_.clock.now() + USE_NOTED_FOR;
  for (const std::shared_ptr<Talks>& talks : all_talks()) {
    if (std::chrono::steady_clock::now() - started > limit) {
      return;
    }
    // The machine stops carrying: what still runs ends now, and its records with it.
    talks->end_conversations();
    talks->sweep(judging);
  }
}

// The list shares ownership, so the talks stay alive even if their peer entry is erased while the
// caller walks it.
std::vector<std::shared_ptr<Talks>> PacketState::all_talks() const {
  std::vector<std::shared_ptr<Talks>> talks;
  for (const auto& [peer, entry] : peers_) {
    if (entry.talks) {
      talks.push_back(entry.talks);
    }
  }
  return talks;
}

// Returns false, leaving the state as it was, when the link is no longer awaited: its entry is
// gone, it is not connecting, or the rules no longer allow this machine any ports there.
bool PacketState::keep_link(const crypto::EndpointId& machine,
                            std::shared_ptr<PacketConnection> connection) {
  auto entry = links_.find(machine);
  if (entry == links_.end() || !std::holds_alternative<LinkConnecting>(entry->second.state) ||
      setup_.trust->machine_for_peer(machine).from_here.empty()) {
    return false;
  }
  // The queue is moved out before the state is replaced, since that assignment destroys it.
  // Waiting packets go out in their order of arrival, before the link is marked connected.
  std::vector<base::Bytes> queued = std::move(std::get<LinkConnecting>(entry->second.state).queued);
  for (const base::Bytes& packet : queued) {
    connection->send_packet(packet);
  }
  entry->second.state = LinkConnected{std::move(connection)};
  return true;
}

// Starts the pause after a failure and answers each waiting packet as unreachable. The queue and
// the connection are taken out first, so the refusals are sent and the connection is released
// after the table has its new state.
void PacketState::mark_link_failed(const crypto::EndpointId& machine) {
  std::vector<base::Bytes> queued;
  std::shared_ptr<PacketConnection> dropped;
  {
    auto entry = links_.find(machine);
    if (entry == links_.end()) {
      return;
    }
    std::visit(base::Overloaded{
                   [&](LinkConnecting& connecting) { queued = std::move(connecting.queued); },
                   [&](LinkConnected& connected) { dropped = std::move(connected.connection); },
                   [](const base::OneOf<LinkIdle, LinkFailed> auto&) {},
               },
               entry->second.state);
    entry->second.state = LinkFailed{setup_.clock.now() + LINK_FAILED_PAUSE};
  }
  for (const base::Bytes& packet : queued) {
    refuse_into_adapter(packet, ip::RefusalKind::HostUnreachable);
  }
}

void PacketState::end_link(const crypto::EndpointId& machine,
                           const std::shared_ptr<PacketConnection>& connection, bool refused) {
  auto entry = links_.find(machine);
  if (entry == links_.end()) {
    return;
  }
  auto* connected = std::get_if<LinkConnected>(&entry->second.state);
  // Matching the connection keeps the end of an older one from resetting a link that has since
  // been connected anew.
  if (connected == nullptr || connected->connection != connection) {
    return;
  }
  // A refusal starts the same pause as a failed attempt; an ordinary end leaves the link idle with
  // no pause.
  if (refused) {
    entry->second.state = LinkFailed{setup_.clock.now() + LINK_FAILED_PAUSE};
  } else {
    entry->second.state = LinkIdle{};
  }
}

// nullopt means there is no entry, which is different from an entry that is idle.
std::optional<LinkState> PacketState::link_state_for_test(const crypto::EndpointId& machine) const {
  auto entry = links_.find(machine);
  if (entry == links_.end()) {
    return std::nullopt;
  }
  return entry->second.state;
}

// An entry can outlast its connection, so true does not mean that the peer is connected.
bool PacketState::has_peer_entry_for_test(const crypto::EndpointId& peer) const {
  return peers_.contains(peer);
}

} // namespace quorvel::agent
