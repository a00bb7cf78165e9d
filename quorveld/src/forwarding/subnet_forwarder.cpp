/*
 * Decides which addresses a peer may reach through this machine, and forwards a stream for as long
 * as that stays allowed. Destination checks go from fixed reserved ranges to this machine's own
 * networks and then to what the system says about binding and routing. The forwarder holds the
 * network and address lists they compare with, under one lock for the lists set from outside and
 * another for the interface networks it reads itself. A running stream is raced against a watcher
 * that repeats the trust check after each change of trust.
 */
#include "quorvel/agent/forwarding/subnet_forwarder.h"

#include "quorvel/ip/packets/exit_destination.h"

#include "quorvel/sys/adapters.h"
#include "quorvel/sys/interfaces.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::IpAddress;

// The port a route probe "connects" its UDP socket to; nothing is sent.
constexpr std::uint16_t ROUTE_PROBE_PORT = 9;
// How long the networks of the machine's interfaces are taken as they were read.
constexpr std::chrono::seconds NEAR_NETWORKS_KEPT{10};

bool in_any(const std::vector<proto::Subnet>& networks, const IpAddress& address) {
  return std::ranges::any_of(
      networks, [&](const proto::Subnet& network) { return network_contains(network, address); });
}

bool is_v4_loopback(const IpAddress& address) {
  return address.is_v4() && address.is_loopback();
}

bool is_v6_loopback(const IpAddress& address) {
  return address == IpAddress::loopback(base::IpFamily::V6);
}

// The source address the system would pick for `destination`; none without a route.
std::optional<IpAddress> route_source(const IpAddress& destination) {
  base::Result<IpAddress> source =
      sys::route_source_address(base::SocketAddress{destination, ROUTE_PROBE_PORT, 0});
  if (!source) {
    return std::nullopt;
  }
  // An IPv4 address written in IPv6 form becomes plain IPv4 here, so the family comparisons in
  // `route_reason` hold.
  return source->unmapped();
}

std::vector<proto::Subnet> networks_of(const std::vector<sys::InterfaceAddress>& addresses) {
  std::vector<proto::Subnet> networks;
  for (const sys::InterfaceAddress& address : addresses) {
    networks.push_back({address.address, address.prefix_length});
  }
  return networks;
}

// Judges a destination by the source address the system would use for it; no value means no
// objection.
std::optional<std::string_view> route_reason(const std::vector<proto::Subnet>& own,
                                             const IpAddress& destination,
                                             const IpAddress& source) {
  const bool same_family = source.family() == destination.family();
  // The system talks to its own addresses from that same address, so equality marks the
  // destination as this machine.
  if (same_family && source == destination) {
    return THE_MACHINES_OWN_ADDRESS;
  }
  if (source.is_v4() ? is_v4_loopback(source) : is_v6_loopback(source)) {
    return IN_THE_PRIVATE_NETWORK;
  }
  // The destination lies outside the own networks, but traffic to it would leave from an address
  // inside them.
  if (in_any(own, source)) {
    return same_family && source == destination ? THE_MACHINES_OWN_ADDRESS : IN_THE_PRIVATE_NETWORK;
  }
  return std::nullopt;
}

} // namespace

void Forwarder::set_own_networks(std::vector<proto::Subnet> networks) {
  const std::lock_guard lock(mu_);
  own_ = std::move(networks);
}

std::vector<proto::Subnet> Forwarder::own_networks() const {
  const std::lock_guard lock(mu_);
  return own_;
}

void Forwarder::set_public_addresses(std::vector<IpAddress> addresses) {
  const std::lock_guard lock(mu_);
  public_ = std::move(addresses);
}

std::vector<IpAddress> Forwarder::public_addresses() const {
  const std::lock_guard lock(mu_);
  return public_;
}

std::vector<proto::Subnet> Forwarder::near_networks() const {
  // The lock is held during the read, so callers that arrive together share one listing. It is
  // separate from `mu_`, so a slow listing does not hold up the other getters.
  const std::lock_guard lock(near_mu_);
  const base::Clock::time_point now = clock_.now();
  // A list read at second 0 is still used at second 9 and read again at second 10.
  if (near_.empty() || !near_read_ || now - *near_read_ >= NEAR_NETWORKS_KEPT) {
    // A failure to read keeps nothing, so the next check reads again.
    base::Result<std::vector<sys::InterfaceAddress>> addresses = sys::list_interface_addresses();
    near_ = addresses ? networks_of(*addresses) : std::vector<proto::Subnet>();
    near_read_ = now;
  }
  return near_;
}

bool network_contains(const proto::Subnet& network, const IpAddress& address) {
  return network.address.family() == address.family() && network.length <= address.bit_length() &&
         proto::same_prefix(network.address.octets(), address.octets(), network.length);
}

// Returns the reason for refusing the address, or nothing when no check objects. The checks that
// open sockets or ask for a route come last, after those that only compare addresses.
std::optional<std::string_view> check_exit_destination(const Forwarder& forwarder,
                                                       const IpAddress& address) {
  if (std::optional<std::string_view> reserved = proto::reserved_network_reason(address)) {
    return reserved;
  }
  // One copy serves both the direct check and the route check, so a concurrent `set_own_networks`
  // cannot make them disagree.
  const std::vector<proto::Subnet> own = forwarder.own_networks();
  if (in_any(own, address)) {
    return IN_THE_PRIVATE_NETWORK;
  }
  if (address_is_local_by_bind(address)) {
    return THE_MACHINES_OWN_ADDRESS;
  }
  const std::optional<IpAddress> source = route_source(address);
  if (!source) {
    return std::nullopt;
  }
  return route_reason(own, address, *source);
}

// A destination anywhere in the own networks counts too, not just this machine's single address
// there.
bool is_this_machine_address(const Forwarder& forwarder, const IpAddress& local,
                             const IpAddress& destination) {
  if (is_v4_loopback(destination) || is_v6_loopback(destination)) {
    return true;
  }
  if (local.family() == destination.family() && local == destination) {
    return true;
  }
  if (in_any(forwarder.own_networks(), destination)) {
    return true;
  }
  return address_is_local_by_bind(destination);
}

// Public addresses must match exactly, while interface networks match by prefix, so a neighbour on
// the same network is also contained. The interface part can be up to ten seconds old.
bool cached_addresses_contain(const Forwarder& forwarder, const IpAddress& address) {
  const std::vector<IpAddress> known = forwarder.public_addresses();
  if (std::ranges::find(known, address) != known.end()) {
    return true;
  }
  return in_any(forwarder.near_networks(), address);
}

// A reserved address is refused even when a grant covers it. A granted network opens all ports, a
// granted host only its listed port ranges.
bool behind_grant_allows(const BehindGrant& grant, const IpAddress& address, std::uint16_t port) {
  if (proto::reserved_network_reason(address)) {
    return false;
  }
  if (in_any(grant.networks, address)) {
    return true;
  }
  return std::ranges::any_of(grant.hosts, [&](const BehindHost& host) {
    return network_contains(host.subnet, address) && proto::port_ranges_contain(host.ports, port);
  });
}

// With `exit_only`, the exit right alone decides and grants are not consulted. Otherwise a
// matching grant is enough, and the exit right counts only for destinations that
// `exit_destination_problem` has no objection to.
bool may_reach_through_machine(const Trust& trust, const crypto::EndpointId& peer,
                               const base::SocketAddress& destination, bool exit_only) {
  const bool exit = trust.peer_may_use_exit(peer);
  if (exit_only) {
    return exit;
  }
  if (std::shared_ptr<const BehindGrant> grant = trust.behind_for_peer(peer);
      grant && behind_grant_allows(*grant, destination.ip, destination.port)) {
    return true;
  }
  return exit && !ip::exit_destination_problem(destination.ip);
}

asio::awaitable<void> wait_until_unreachable(std::shared_ptr<const Trust> trust,
                                             crypto::EndpointId peer,
                                             base::SocketAddress destination, bool exit_only) {
  const std::shared_ptr<const TrustGenerationCell> generation = trust->generation_cell();
  // The version is taken before the check, so a trust change made while the check runs is newer
  // than `seen.version` and is not lost to the wait below.
  TrustGenerationCell::Seen seen = generation->current();
  while (!seen.value.closed && may_reach_through_machine(*trust, peer, destination, exit_only)) {
    base::Result<TrustGenerationCell::Seen> next = co_await generation->changed_since(seen.version);
    if (!next) {
      // When changes can no longer be followed, this returns as if the permission were gone, and
      // the stream ends as revoked.
      co_return;
    }
    seen = std::move(*next);
  }
}

asio::awaitable<SubnetForwardEnd>
forward_subnet_stream(transport::SendStream send, transport::RecvStream recv,
                      asio::generic::stream_protocol::socket socket,
                      transport::WeakConnection connection, std::shared_ptr<const Trust> trust,
                      crypto::EndpointId peer, base::SocketAddress destination, bool exit_only) {
  // The forwarding keeps references to these counters, so they have to live in this frame until
  // the race is over.
  std::atomic<std::uint64_t> to_socket{0};
  std::atomic<std::uint64_t> to_stream{0};
  auto forwarding = forward_stream_both_ways(std::move(socket), std::move(send), std::move(recv),
                                             std::move(connection), to_socket, to_stream);
  auto revoked = wait_until_unreachable(std::move(trust), peer, destination, exit_only);
  auto first = co_await (std::move(forwarding) || std::move(revoked));
  if (first.index() == 1) {
    // Dropping the forwarding reset the streams and closed the socket.
    co_return SubnetForwardEnd::Revoked;
  }
  co_return std::get<0>(first) == ForwardEnd::Clean ? SubnetForwardEnd::Clean
                                                    : SubnetForwardEnd::Broken;
}

} // namespace quorvel::agent
