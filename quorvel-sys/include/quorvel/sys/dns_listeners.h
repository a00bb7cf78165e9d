#pragma once
// The sockets of a name server on addresses that another program adds to an interface: bound
// before the address exists (IP_FREEBIND and IPV6_FREEBIND), so that they are ready the moment
// it appears.

#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>

namespace quorvel::sys {

struct TcpListenerSettings {
  // Inherited by every connection the listener accepts.
  int receive_buffer = 0;
  int backlog = 64;
};

// A TCP listener at `at`. Fails with the socket call that failed, its errno as the kind.
base::Result<boost::asio::ip::tcp::acceptor>
open_free_tcp_listener(boost::asio::any_io_executor executor, const base::SocketAddress& at,
                       const TcpListenerSettings& settings);

// A UDP socket bound at `at`, the same way.
base::Result<boost::asio::ip::udp::socket>
open_free_udp_socket(boost::asio::any_io_executor executor, const base::SocketAddress& at);

// The send buffer and the time the kernel waits for sent data to be acknowledged before it
// resets the connection (TCP_USER_TIMEOUT).
base::Result<void> set_connection_limits(boost::asio::ip::tcp::socket& socket, int send_buffer,
                                         std::chrono::milliseconds user_timeout);

// Closes `socket` with a reset instead of a FIN (SO_LINGER with a zero time).
void reset_connection(boost::asio::ip::tcp::socket& socket);

boost::asio::ip::address to_asio_address(const base::IpAddress& address);
base::SocketAddress from_asio_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

} // namespace quorvel::sys
