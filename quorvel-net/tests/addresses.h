#pragma once
// Addresses and networks written as text, for the tests' tables.

#include "quorvel/proto/address.h"

#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <string_view>

namespace quorvel::net::testing {

inline base::IpAddress address(std::string_view text) {
  return base::IpAddress::parse(text).value();
}
inline base::Ipv4Address v4(std::string_view text) {
  return *address(text).v4();
}
inline base::Ipv6Address v6(std::string_view text) {
  return *address(text).v6();
}
// The address and length as they are, host bits and all.
inline proto::Subnet net(std::string_view text, std::uint8_t length) {
  return {address(text), length};
}

} // namespace quorvel::net::testing
