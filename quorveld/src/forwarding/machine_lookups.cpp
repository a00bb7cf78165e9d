/*
 * Answers two questions about this machine: which name server lookups can be sent to, and whether
 * an address belongs to it. The first filters the system's server list, the second asks the system
 * by binding a socket.
 */
#include "quorvel/agent/forwarding/machine_lookups.h"

#include "quorvel/sys/resolver_config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using base::IpAddress;
using udp = asio::ip::udp;

bool serves_only_this_machine(const IpAddress& address) {
  return address.is_v4() ? address.v4()->octets[0] == 127
                         : address == IpAddress::loopback(base::IpFamily::V6);
}

bool is_placeholder(const IpAddress& address) {
  if (address.is_unspecified()) {
    return true;
  }
  const base::Ipv4Address* v4 = address.v4();
  return v4 && v4->octets[0] == 198 && (v4->octets[1] == 18 || v4->octets[1] == 19);
}

asio::ip::address to_asio(const IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(address.v6()->octets);
}

} // namespace

std::optional<base::SocketAddress> pick_machine_dns_server(const std::vector<IpAddress>& servers) {
  std::vector<IpAddress> candidates;
  for (const base::IpFamily family : {base::IpFamily::V4, base::IpFamily::V6}) {
    for (const IpAddress& server : servers) {
      if (server.family() == family && !serves_only_this_machine(server) &&
          std::ranges::find(candidates, server) == candidates.end()) {
        candidates.push_back(server);
      }
    }
  }
  const auto usable = std::ranges::find_if_not(candidates, is_placeholder);
  if (usable == candidates.end()) {
    return std::nullopt;
  }
  return base::SocketAddress{*usable, DNS_PORT, 0};
}

std::optional<base::SocketAddress> find_machine_dns_server() {
  return pick_machine_dns_server(sys::machine_name_servers());
}

bool address_is_local_by_bind(const IpAddress& address) {
  asio::io_context context;
  udp::socket socket(context);
  boost::system::error_code error;
  socket.open(address.is_v4() ? udp::v4() : udp::v6(), error);
  if (error) {
    // Without a socket the question stays open, and the answer leans towards local.
    return true;
  }
  socket.bind(udp::endpoint(to_asio(address), 0), error);
  // Only "address not available" proves the address foreign; success and other errors count as
  // local.
  return error != boost::system::errc::address_not_available;
}

} // namespace quorvel::agent
