#include "quorvel/sys/dns_listeners.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::sys {
namespace {

bool closes_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Whether a socket without IP_FREEBIND fails to bind `at`, as it must for an address that no
// interface has.
bool plain_bind_fails(const base::SocketAddress& at) {
  const bool v6 = at.ip.is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    std::copy(at.ip.v6()->octets.begin(), at.ip.v6()->octets.end(), address->sin6_addr.s6_addr);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    std::copy(at.ip.v4()->octets.begin(), at.ip.v4()->octets.end(),
              reinterpret_cast<std::uint8_t*>(&address->sin_addr));
    length = sizeof *address;
  }
  const bool failed = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 &&
                      errno == EADDRNOTAVAIL;
  ::close(fd);
  return failed;
}

// The resolver's sockets exist before the helper adds its addresses: they bind addresses that
// no interface has yet, and are close-on-exec from birth.
TEST(DnsListeners, BindAddressesThatNoInterfaceHasYet) {
  boost::asio::io_context io;
  const base::SocketAddress absent[] = {
      {base::Ipv4Address{{192, 0, 2, 77}}, 0},
      {base::Ipv6Address{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}}, 0},
  };
  for (const base::SocketAddress& at : absent) {
    SCOPED_TRACE(at.ip.to_string());
    if (!plain_bind_fails(at)) {
      GTEST_SKIP() << "this system binds absent addresses without being asked, or lacks IPv6";
    }
    base::Result<boost::asio::ip::tcp::acceptor> listener =
        open_free_tcp_listener(io.get_executor(), at, TcpListenerSettings{2048, 8});
    ASSERT_TRUE(listener) << listener.error().chain_text();
    EXPECT_TRUE(closes_on_exec(listener->native_handle()));
    base::Result<boost::asio::ip::udp::socket> udp = open_free_udp_socket(io.get_executor(), at);
    ASSERT_TRUE(udp) << udp.error().chain_text();
    EXPECT_TRUE(closes_on_exec(udp->native_handle()));
  }
}

// The kernel resets a connection whose sent data stays unacknowledged for the time given.
TEST(DnsListeners, AConnectionTakesItsSendBufferAndTimeForUnacknowledgedData) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  ASSERT_TRUE(set_connection_limits(socket, 8192, std::chrono::seconds(10)));
  unsigned timeout = 0;
  socklen_t length = sizeof timeout;
  ASSERT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length),
            0);
  EXPECT_EQ(timeout, 10'000u);
  boost::asio::socket_base::send_buffer_size buffer;
  socket.get_option(buffer);
  EXPECT_EQ(buffer.value(), 8192);
}

} // namespace
} // namespace quorvel::sys
