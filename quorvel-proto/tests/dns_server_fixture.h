#pragma once
// DNS servers written by their address, for the tests of the DNS names and settings.

#include "quorvel/proto/dns_server.h"

#include "quorvel/base/socket_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::proto::testing {

inline base::SocketAddress at(std::string_view ip, std::uint16_t port) {
  auto address = base::IpAddress::parse(ip);
  EXPECT_TRUE(address) << ip;
  return {address.value_or(base::IpAddress{}), port};
}
inline DnsServer plain(std::string_view ip, std::uint16_t port = 53) {
  return {DnsServer::Plain{at(ip, port)}};
}
inline DnsServer tls(std::string host, std::string_view ip, std::uint16_t port = 853) {
  return {DnsServer::Tls{std::move(host), at(ip, port)}};
}

} // namespace quorvel::proto::testing
