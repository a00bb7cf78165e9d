#pragma once
// An IP network as people type it: an address, optionally "/" and a prefix length; one address
// alone is a network of that address only. Networks longer than a whole address and wider than
// IPV4_WIDEST / IPV6_WIDEST are refused, and so is an address with bits set behind its prefix,
// with the network that was probably meant.

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::proto {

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

// Reads a network. Fails (kind InvalidInput) with one of the texts above.
base::Result<Subnet> parse_network_text(std::string_view text);

// The network of `address` and `length` when it is one that could be typed: not longer than
// the address, not wider than the widest, no bits behind the prefix. Fails (kind
// InvalidInput) with `NETWORK_TOO_LONG`, `NETWORK_TOO_WIDE` or `NETWORK_BITS_BEHIND`. Records
// that carry a network from outside check it with this.
base::Result<Subnet> format_network_parse_error(const IpAddress& address, unsigned length);

} // namespace quorvel::proto
