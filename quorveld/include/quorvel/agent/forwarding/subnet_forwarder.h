#pragma once
// Where a peer's traffic through this machine may lead, and the forwarding of one TCP
// connection to a host behind the machine while the peer may still reach it.
//
// The forwarder knows the private network's own networks (`own`, filled by the part that runs
// the network adapter; empty until then), the machine's public addresses as its node reports
// them, and, cached for 10 s, the networks of its interfaces. Destinations are refused when
// they are reserved, in the private network or this machine itself: a peer must never use
// this machine to reach the machine or the network around the rules.

#include "quorvel/agent/forwarding/machine_lookups.h"
#include "quorvel/agent/forwarding/stream_forwarding.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/address.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view IN_THE_PRIVATE_NETWORK = "it belongs to the private network";
inline constexpr std::string_view THE_MACHINES_OWN_ADDRESS = "it is the machine's own address";

class Forwarder {
public:
  explicit Forwarder(base::Clock& clock = base::SystemClock::instance()) : clock_(clock) {}

  base::Clock& clock() const { return clock_; }

  void set_own_networks(std::vector<proto::Subnet> networks);
  std::vector<proto::Subnet> own_networks() const;

  void set_public_addresses(std::vector<base::IpAddress> addresses);
  std::vector<base::IpAddress> public_addresses() const;

  // The networks of this machine's interfaces, read again once the copy is 10 s old.
  std::vector<proto::Subnet> near_networks() const;

private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<proto::Subnet> own_;                           // guarded by mu_
  std::vector<base::IpAddress> public_;                      // guarded by mu_
  mutable std::mutex near_mu_;                               // held while the interfaces are read
  mutable std::vector<proto::Subnet> near_;                  // guarded by near_mu_
  mutable std::optional<base::Clock::time_point> near_read_; // guarded by near_mu_
};

// Whether `network` holds `address`: the same family and the first prefix-length bits equal.
bool network_contains(const proto::Subnet& network, const base::IpAddress& address);

// Why no peer may reach `address` through this machine: reserved, in the private network, or
// this machine's own (by a bind, or by the route the system would take to it). Nothing when it
// may.
std::optional<std::string_view> check_exit_destination(const Forwarder& forwarder,
                                                       const base::IpAddress& address);

// Whether a connection from `local` (the connected socket's own address) to `destination`
// reached this machine itself.
bool is_this_machine_address(const Forwarder& forwarder, const base::IpAddress& local,
                             const base::IpAddress& destination);

// Whether the machine itself is in `address`'s network: one of its public addresses, or in a
// network of one of its interfaces.
bool cached_addresses_contain(const Forwarder& forwarder, const base::IpAddress& address);

// Whether the peer's grant behind this machine lets it reach `address` on `port`.
bool behind_grant_allows(const BehindGrant& grant, const base::IpAddress& address,
                         std::uint16_t port);

// Whether `peer` may reach `destination` through this machine now: with `exit_only`, whether it
// may use the machine as its exit; else its grant behind the machine, or an exit to an address
// on the internet.
bool may_reach_through_machine(const Trust& trust, const crypto::EndpointId& peer,
                               const base::SocketAddress& destination, bool exit_only);

// Completes once a change of the Trust leaves `peer` unable to reach `destination` (as
// `may_reach_through_machine` judges with `exit_only`), or the Trust's changes end.
boost::asio::awaitable<void> wait_until_unreachable(std::shared_ptr<const Trust> trust,
                                                    crypto::EndpointId peer,
                                                    base::SocketAddress destination,
                                                    bool exit_only);

// How a subnet forwarding ended.
enum class SubnetForwardEnd { Clean, Broken, Revoked };

// `forward_stream_both_ways` until it ends, or until a change of the Trust leaves `peer` unable
// to reach `destination`; the streams and the socket are then reset.
boost::asio::awaitable<SubnetForwardEnd>
forward_subnet_stream(transport::SendStream send, transport::RecvStream recv,
                      boost::asio::generic::stream_protocol::socket socket,
                      transport::WeakConnection connection, std::shared_ptr<const Trust> trust,
                      crypto::EndpointId peer, base::SocketAddress destination, bool exit_only);

} // namespace quorvel::agent
