/*
 * Handles IPv4 and IPv6 addresses through one type, leaving text parsing and printing to Asio and
 * working on the raw octets otherwise. Methods ask v4() or v6() for a pointer that is null when
 * the address is of the other family.
 */
#include "quorvel/base/ip_address.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>

namespace quorvel::base {
namespace ip = boost::asio::ip;

IpAddress IpAddress::loopback(IpFamily family) {
  if (family == IpFamily::V4) {
    return Ipv4Address{{127, 0, 0, 1}};
  }
  Ipv6Address address;
  address.octets[15] = 1;
  return address;
}

IpAddress IpAddress::unspecified(IpFamily family) {
  if (family == IpFamily::V4) {
    return Ipv4Address{};
  }
  return Ipv6Address{};
}

Result<IpAddress> IpAddress::parse(std::string_view text) {
  // Asio reads a zone itself (and looks interface names up); a zone is a socket address's.
  if (text.find('%') == std::string_view::npos) {
    const std::string copy(text);
    boost::system::error_code error;
    // IPv4 is tried first; the IPv6 attempt then reuses `error`, so only its own outcome counts
    // there.
    const ip::address_v4 v4 = ip::make_address_v4(copy, error);
    if (!error) {
      return IpAddress(Ipv4Address{v4.to_bytes()});
    }
    const ip::address_v6 v6 = ip::make_address_v6(copy, error);
    if (!error) {
      return IpAddress(Ipv6Address{v6.to_bytes()});
    }
  }
  return Error::of_kind(ErrorKind::InvalidInput, "not an IP address: \"{}\"", text);
}

ByteView IpAddress::octets() const {
  if (const Ipv4Address* address = v4()) {
    return address->octets;
  }
  // Needs no check, as an address that is not IPv4 holds IPv6.
  return v6()->octets;
}

bool IpAddress::is_unspecified() const {
  const ByteView bytes = octets();
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_loopback() const {
  if (const Ipv4Address* address = v4()) {
    return address->octets[0] == 127;
  }
  return *this == loopback(IpFamily::V6);
}

IpAddress IpAddress::unmapped() const {
  if (const Ipv6Address* address = v6()) {
    constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
    const auto& o = address->octets;
    if (std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), o.begin())) {
      return Ipv4Address{{o[12], o[13], o[14], o[15]}};
    }
  }
  return *this;
}

std::string IpAddress::to_string() const {
  if (const Ipv4Address* address = v4()) {
    return ip::address_v4(address->octets).to_string();
  }
  return ip::address_v6(v6()->octets).to_string();
}

} // namespace quorvel::base
