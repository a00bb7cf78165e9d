#pragma once
// Where a network's name server answers: the last but one address of the network's IPv4 range
// and the address 0x35 of its /48. Devices never get these addresses; on this computer they
// are host addresses of the adapter that the network service answers DNS on.

#include "quorvel/base/ip_address.h"

namespace quorvel::net {

// The number of the name server's address above the range's base.
inline constexpr unsigned NAME_SERVER_HOST_V4 = 4094;

base::Ipv4Address name_server_ipv4(const base::Ipv4Address& range);
base::Ipv6Address name_server_ipv6(const base::Ipv6Address& prefix);

} // namespace quorvel::net
