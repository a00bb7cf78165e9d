/*
 * Reduces a client's address to the source its handshakes are counted under.
 */
#include "handshake/handshake_guard.h"

#include <algorithm>

namespace quorvel::transport::detail {

sys::IpAddress handshake_source(const sys::IpAddress& from) {
  // Unmapping comes first: an IPv4-mapped address left in IPv6 form would lose its IPv4 part to
  // the mask below.
  const sys::IpAddress address = from.unmapped();
  const base::Ipv6Address* v6 = address.v6();
  if (v6 == nullptr) {
    return address;
  }
  base::Ipv6Address prefix = *v6;
  std::fill(prefix.octets.begin() + 8, prefix.octets.end(), std::uint8_t{0});
  return prefix;
}

} // namespace quorvel::transport::detail
