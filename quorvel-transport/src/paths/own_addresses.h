#pragma once
// The endpoint's own addresses: where peers may reach it directly.
//
// A socket bound to one address counts with that address. A socket bound to the unspecified
// address counts with each address of its family on the machine's interfaces that is up,
// with the socket's port; loopback and link-local addresses are left out, as no other machine
// reaches them (a link-local address also needs a zone that the wire does not carry). Beside
// those come the reflexive addresses: where peers saw the socket's packets come from (behind
// a NAT, its public side), as their pongs and the relays' address discovery tell, and the
// address the local router forwards to the socket while it holds a port mapping for it. And
// the home relay: the relay through which peers reach it when no direct way works. Decisions
// only: the endpoint lists the interfaces and passes them in.

#include "quorvel/transport/addresses/transport_address.h"

#include "quorvel/sys/interfaces.h"

#include "quorvel/base/socket_address.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace quorvel::transport::detail {

// Reflexive addresses kept per socket, the newest; peers behind other NATs may see others.
inline constexpr std::size_t MAX_REFLEXIVE_PER_SOCKET = 4;

class OwnAddresses {
public:
  // One bound address per socket, with the port the system chose.
  explicit OwnAddresses(std::vector<base::SocketAddress> bound);

  // Whether some socket is bound to the unspecified address, so that the interfaces matter.
  bool needs_interfaces() const;
  // The interfaces as listed now, in place of the previous listing. True when the set changed.
  bool set_interfaces(const std::vector<sys::InterfaceAddress>& interfaces);
  // A peer saw a packet of socket `socket` come from `seen`. True when the set changed.
  bool add_reflexive(std::size_t socket, const base::SocketAddress& seen);
  // The router forwards `external` to socket `socket` (none: no longer). True when the set
  // changed.
  bool set_mapped(std::size_t socket, std::optional<base::SocketAddress> external);
  // The home relay, or none. True when the set changed.
  bool set_home_relay(std::optional<RelayUrl> url);

  const TransportAddresses& current() const { return current_; }
  // The UDP addresses of the set, for a call-me message.
  std::vector<base::SocketAddress> direct() const;

private:
  // Recomputes `current_`; true when it changed.
  bool rebuild();

  std::vector<base::SocketAddress> bound_;
  std::vector<sys::InterfaceAddress> interfaces_;
  // Per socket, oldest first.
  std::vector<std::deque<base::SocketAddress>> reflexive_;
  // Per socket.
  std::vector<std::optional<base::SocketAddress>> mapped_;
  std::optional<RelayUrl> home_relay_;
  TransportAddresses current_;
};

} // namespace quorvel::transport::detail
