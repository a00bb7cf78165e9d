/*
 * Turns typed text into a checked IP network and compares networks with the program's own ranges.
 * parse_network_text splits address from length and leaves the limits on the prefix to
 * make_ip_network, so typed networks and those built from numbers meet the same rules.
 */
#include "quorvel/proto/network_text.h"

#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::proto {

namespace {

// The longest length a typed network may write; longer ones read as no number at all.
constexpr unsigned LENGTH_WRITTEN_MAX = 255;

bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

base::Result<Subnet> make_ip_network(const IpAddress& address, unsigned length) {
  const unsigned bits = address.bit_length();
  if (length > bits) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_TOO_LONG, length, bits);
  }
  const unsigned widest = address.is_v4() ? IPV4_WIDEST : IPV6_WIDEST;
  if (length < widest) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_TOO_WIDE, length, widest);
  }
  base::ByteView octets = address.octets();
  base::Bytes cleared(octets.begin(), octets.end());
  for (unsigned bit = length; bit < bits; ++bit) {
    cleared[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  IpAddress network = address;
  if (address.is_v4()) {
    Ipv4Address v4;
    std::copy(cleared.begin(), cleared.end(), v4.octets.begin());
    network = v4;
  } else {
    Ipv6Address v6;
    std::copy(cleared.begin(), cleared.end(), v6.octets.begin());
    network = v6;
  }
  const auto prefix = static_cast<std::uint8_t>(length);
  if (network != address) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_BITS_BEHIND,
                                address.to_string(), length, to_string(Subnet{network, prefix}));
  }
  return Subnet{network, prefix};
}

base::Result<Subnet> parse_network_text(std::string_view typed) {
  const std::string_view text = trim_white_space(typed);
  const std::size_t slash = text.find('/');
  // Without a slash, npos makes substr take the whole text, and the length below stays at the
  // address's full 32 or 128 bits, a single host.
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_NOT_AN_ADDRESS, text);
  }
  unsigned length = address->bit_length();
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    // from_chars stops at the first character that is no digit, so `stop` must be the end: "24x"
    // is refused. A length of 200 passes here and gets make_ip_network's too-long answer instead.
    auto [stop, error] = std::from_chars(digits.data(), end, length);
    if (!is_ascii_digits(digits) || error != std::errc() || stop != end ||
        length > LENGTH_WRITTEN_MAX) {
      return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_LENGTH_NOT_A_NUMBER, text);
    }
  }
  return make_ip_network(*address, length);
}

bool overlaps_own_ranges(const Subnet& network, const Ipv4Address& own_v4,
                         const Ipv6Address& own_v6) {
  // Two prefixes overlap exactly when they agree over the shorter of the two, hence the minimum. A
  // /8 against an own range of /16 would compare 8 bits, a /24 would compare 16.
  if (const auto* v4 = network.address.v4()) {
    return same_prefix(v4->octets, own_v4.octets,
                       std::min<unsigned>(network.length, OWN_IPV4_RANGE));
  }
  return same_prefix(network.address.v6()->octets, own_v6.octets,
                     std::min<unsigned>(network.length, OWN_IPV6_RANGE));
}

bool offer_network_is_usable(const Subnet& network, const Ipv4Address& own_v4,
                             const Ipv6Address& own_v6) {
  return explain_reserved_network(network).has_value() &&
         !overlaps_own_ranges(network, own_v4, own_v6);
}

} // namespace quorvel::proto
