#pragma once
// An IP network as people type it: an address, optionally "/" and a prefix length; one address
// alone is a network of that address only. Networks longer than a whole address and wider than
// IPV4_WIDEST / IPV6_WIDEST are refused, and so is an address with bits set behind its prefix,
// with the network that was probably meant.

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::proto {

// The network's own ranges: an IPv4 /20 and an IPv6 /48.
inline constexpr unsigned OWN_IPV4_RANGE = 20;
inline constexpr unsigned OWN_IPV6_RANGE = 48;

// The widest networks that may be named at once.
inline constexpr unsigned IPV4_WIDEST = 8;
inline constexpr unsigned IPV6_WIDEST = 32;

// "{}" is the text as typed.
inline constexpr std::string_view NETWORK_NOT_AN_ADDRESS =
    "{} is not a network; write it as 192.168.1.0/24, or as one address";
inline constexpr std::string_view NETWORK_LENGTH_NOT_A_NUMBER =
    "{} is not a network; its length is a number, as in 192.168.1.0/24";
// "{}" are the length and the longest or widest one.
inline constexpr std::string_view NETWORK_TOO_LONG = "/{} is not possible; the longest is /{}";
inline constexpr std::string_view NETWORK_TOO_WIDE = "/{} is too much at once; the largest is /{}";
// "{}" are the address, the length and the network meant.
inline constexpr std::string_view NETWORK_BITS_BEHIND = "{}/{} is not a network; did you mean {}?";

// The only way to make a network: `address` with `length` bits of prefix, from 8 to 32 for
// IPv4 and 32 to 128 for IPv6, with no bit set behind the prefix. Readers of wire records use
// it too, so a record breaking a limit is refused with the same texts. Fails (kind
// InvalidInput) with NETWORK_TOO_LONG, NETWORK_TOO_WIDE or NETWORK_BITS_BEHIND.
base::Result<Subnet> make_ip_network(const IpAddress& address, unsigned length);

// Reads a network as typed, white space around it ignored: an address alone, or an address,
// "/" and a length of ASCII digits (leading zeros allowed) up to 255. Fails (kind InvalidInput)
// with one of the texts above, naming the trimmed text.
base::Result<Subnet> parse_network_text(std::string_view text);

// Whether `network` may be offered through a machine: nothing reserved, and nothing that holds
// or lies inside the network's own ranges, the IPv4 /20 at `own_v4` and the IPv6 /48 at
// `own_v6`.
bool offer_network_is_usable(const Subnet& network, const Ipv4Address& own_v4,
                             const Ipv6Address& own_v6);
// Whether `network` holds or lies inside those ranges.
bool overlaps_own_ranges(const Subnet& network, const Ipv4Address& own_v4,
                         const Ipv6Address& own_v6);

} // namespace quorvel::proto
