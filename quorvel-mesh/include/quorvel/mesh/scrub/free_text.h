#pragma once
// Taking personal data and secrets out of one free text (a log message, a field's free value):
// first the known words, then a walk that tries, at every word start, a fixed list of
// detectors (placed labels, time stamps, quotations, secrets after key words, byte lists,
// grouped digits, URLs, e-mail, MAC and IP addresses, UUIDs, file paths, hexadecimal literals,
// host names, identifiers and random tokens). Labels in the result still carry their markers.

#include "quorvel/mesh/scrub/scrubber.h"

#include "quorvel/base/ip_address.h"

#include <string>
#include <string_view>

namespace quorvel::mesh::scrub {

// Never fails; a text without anything to take out comes back as it was.
std::string scrub_free_text(Scrubber& scrubber, std::string_view text);

// What stands for an address: the address itself (canonical) for loopback, unspecified and
// broadcast ones, else its label of kind "lan-ip", "shared-ip", "ip" (IPv4) or "lan-ip6", "ip6"
// (IPv6; an IPv4-mapped one as its IPv4 address).
std::string label_ipv4_address(Scrubber& scrubber, const base::Ipv4Address& address);
std::string label_ipv6_address(Scrubber& scrubber, const base::Ipv6Address& address);

} // namespace quorvel::mesh::scrub
