#include "quorvel/proto/network_text.h"

#include <fmt/format.h>

#include <charconv>

namespace quorvel::proto {

base::Result<Subnet> parse_network_text(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = base::IpAddress::parse(text.substr(0, slash));
  if (!address) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_NOT_AN_ADDRESS, text);
  }
  const unsigned bits = address->bit_length();
  unsigned length = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, length);
    if (digits.empty() || error != std::errc() || stop != end) {
      return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_LENGTH_NOT_A_NUMBER, text);
    }
  }
  return format_network_parse_error(*address, length);
}

base::Result<Subnet> format_network_parse_error(const IpAddress& address, unsigned length) {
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
  base::IpAddress network = address;
  if (address.is_v4()) {
    base::Ipv4Address v4;
    std::copy(cleared.begin(), cleared.end(), v4.octets.begin());
    network = v4;
  } else {
    base::Ipv6Address v6;
    std::copy(cleared.begin(), cleared.end(), v6.octets.begin());
    network = v6;
  }
  if (network != address) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, NETWORK_BITS_BEHIND,
                                address.to_string(), length,
                                fmt::format("{}/{}", network.to_string(), length));
  }
  return Subnet{network, static_cast<std::uint8_t>(length)};
}

} // namespace quorvel::proto
