#pragma once
// Two questions about this machine that forwarding asks the system: which DNS server the
// machine itself uses (exit users' DNS to the machine's private address goes there), and
// whether an address is one of the machine's own. Both block; run them off the event loop.

#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <optional>
#include <vector>

namespace quorvel::agent {

inline constexpr std::uint16_t DNS_PORT = 53;

// The first usable server of `servers` (in the system's order) with port 53: IPv4 servers come
// before IPv6 ones, loopback servers are left out (they serve this machine only), and so are
// the unspecified addresses and 198.18.0.0/15, which some systems list as placeholders.
std::optional<base::SocketAddress>
pick_machine_dns_server(const std::vector<base::IpAddress>& servers);

// `pick_machine_dns_server` of the servers the system's resolver configuration names. Never
// fails; without a usable server, none.
std::optional<base::SocketAddress> find_machine_dns_server();

// Whether a bind to `address` succeeds here; in doubt, true.
bool address_is_local_by_bind(const base::IpAddress& address);

} // namespace quorvel::agent
