#include "quorvel/sys/dns_listeners.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvel::sys {
namespace {

namespace asio = boost::asio;

template <class Socket> base::Result<void> allow_free_bind(Socket& socket, bool v6) {
  const int on = 1;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = v6 ? IPV6_FREEBIND : IP_FREEBIND;
  if (::setsockopt(socket.native_handle(), level, option, &on, sizeof on) != 0) {
    return base::error_from_errno(errno).context("allowing a bind to an absent address");
  }
  return {};
}

base::Error socket_error(const boost::system::error_code& error, std::string_view step) {
  return base::error_from_code(error).context("{}", step);
}

} // namespace

asio::ip::address to_asio_address(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(address.v6()->octets);
}

base::SocketAddress from_asio_endpoint(const asio::ip::udp::endpoint& endpoint) {
  base::SocketAddress out;
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    out.ip = base::Ipv4Address{address.to_v4().to_bytes()};
  } else {
    out.ip = base::Ipv6Address{address.to_v6().to_bytes()};
    out.scope_id = address.to_v6().scope_id();
  }
  out.port = endpoint.port();
  return out;
}

base::Result<asio::ip::tcp::acceptor> open_free_tcp_listener(asio::any_io_executor executor,
                                                             const base::SocketAddress& at,
                                                             const TcpListenerSettings& settings) {
  const asio::ip::tcp::endpoint endpoint(to_asio_address(at.ip), at.port);
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  open_socket(acceptor, endpoint.protocol(), error);
  if (error) {
    return socket_error(error, "opening a TCP socket");
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (auto freed = allow_free_bind(acceptor, at.ip.is_v6()); !freed) {
    return freed.error();
  }
  if (at.ip.is_v6()) {
    acceptor.set_option(asio::ip::v6_only(true), error);
  }
  if (settings.receive_buffer > 0) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(settings.receive_buffer), error);
  }
  acceptor.bind(endpoint, error);
  if (error) {
    return socket_error(error, "binding the TCP socket");
  }
  acceptor.listen(settings.backlog, error);
  if (error) {
    return socket_error(error, "listening");
  }
  return acceptor;
}

base::Result<asio::ip::udp::socket> open_free_udp_socket(asio::any_io_executor executor,
                                                         const base::SocketAddress& at) {
  const asio::ip::udp::endpoint endpoint(to_asio_address(at.ip), at.port);
  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  open_socket(socket, endpoint.protocol(), error);
  if (error) {
    return socket_error(error, "opening a UDP socket");
  }
  if (auto freed = allow_free_bind(socket, at.ip.is_v6()); !freed) {
    return freed.error();
  }
  if (at.ip.is_v6()) {
    socket.set_option(asio::ip::v6_only(true), error);
  }
  socket.bind(endpoint, error);
  if (error) {
    return socket_error(error, "binding the UDP socket");
  }
  return socket;
}

base::Result<void> set_connection_limits(asio::ip::tcp::socket& socket, int send_buffer,
                                         std::chrono::milliseconds user_timeout) {
  boost::system::error_code error;
  socket.set_option(asio::socket_base::send_buffer_size(send_buffer), error);
  if (error) {
    return socket_error(error, "setting the send buffer");
  }
  const unsigned timeout = static_cast<unsigned>(user_timeout.count());
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout,
                   sizeof timeout) != 0) {
    return base::error_from_errno(errno).context("setting the time for unacknowledged data");
  }
  return {};
}

void reset_connection(asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  socket.set_option(asio::socket_base::linger(true, 0), error);
  socket.close(error);
}

} // namespace quorvel::sys
