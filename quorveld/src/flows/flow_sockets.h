#pragma once
// The flows' sockets as Asio holds them: endpoints from our addresses and back, and the
// abortive close.

#include "quorvel/base/socket_address.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::agent::flow_sockets {

inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

template <class Protocol>
typename Protocol::endpoint endpoint_of(const base::SocketAddress& address) {
  if (const base::Ipv4Address* v4 = address.ip.v4()) {
    return {boost::asio::ip::address_v4(v4->octets), address.port};
  }
  return {boost::asio::ip::address_v6(address.ip.v6()->octets), address.port};
}

inline base::IpAddress ip_of(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    return base::IpAddress(base::Ipv4Address{address.to_v4().to_bytes()});
  }
  return base::IpAddress(base::Ipv6Address{address.to_v6().to_bytes()}).unmapped();
}

template <class Endpoint> base::SocketAddress address_of(const Endpoint& endpoint) {
  return {ip_of(endpoint.address()), endpoint.port(), 0};
}

// Closes `socket` so that its other end sees a reset.
inline void reset_socket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

} // namespace quorvel::agent::flow_sockets
