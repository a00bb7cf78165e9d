/*
 * Derives a network's name server address: a fixed host number added to the IPv4 range, or the
 * IPv6 prefix with its last octet replaced.
 */
#include "quorvel/net/network/address_ranges/name_server.h"

#include "quorvel/net/network/address_ranges/ipv4_range.h"

namespace quorvel::net {

base::Ipv4Address name_server_ipv4(const base::Ipv4Address& range) {
  return ipv4_of_number(ipv4_number(range) + NAME_SERVER_HOST_V4);
}

base::Ipv6Address name_server_ipv6(const base::Ipv6Address& prefix) {
  base::Ipv6Address server = prefix;
  server.octets[15] = 0x35;
  return server;
}

} // namespace quorvel::net
