#pragma once
// Sockets that probe what the firewall lets through, made in the calling thread's network
// namespace. A send that an output rule drops fails at once with EPERM; what an input rule
// drops is never there, which the probes show by sending a marker on the same way after it:
// packets on one veth pair are taken in the order they were sent, so once the marker has come,
// a probe that was let in has come before it.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/ip_address.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::net::testing {

enum class Sent { Through, Dropped, Other };

inline const char* sent_text(Sent sent) {
  switch (sent) {
  case Sent::Through:
    return "through";
  case Sent::Dropped:
    return "dropped";
  case Sent::Other:
    return "failed otherwise";
  }
  return "";
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `address`:`port`; an IPv6 address of a link gets the scope of interface `scope`.
inline SocketAddress socket_address(const base::IpAddress& address, std::uint16_t port,
                                    const std::string& scope = {}) {
  SocketAddress out;
  const base::ByteView bytes = address.octets();
  if (address.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  std::memcpy(&v6->sin6_addr, bytes.data(), 16);
  if (!scope.empty()) {
    v6->sin6_scope_id = ::if_nametoindex(scope.c_str());
  }
  out.length = sizeof(sockaddr_in6);
  return out;
}

// A socket of `type` bound to `address`:`port`, and to `device` when one is named; -1 inside
// when it cannot be made.
inline sys::FileDescriptor bound_socket(int type, const base::IpAddress& address,
                                        std::uint16_t port, const std::string& device = {}) {
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  sys::FileDescriptor fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (!device.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                      static_cast<socklen_t>(device.size())) != 0) {
    return sys::FileDescriptor(-1);
  }
  const SocketAddress at = socket_address(address, port);
  if (::bind(fd.get(), at.get(), at.length) != 0) {
    return sys::FileDescriptor(-1);
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) {
    return sys::FileDescriptor(-1);
  }
  return fd;
}

// Sends one datagram from `fd` to `to`.
inline Sent send_from(const sys::FileDescriptor& fd, const SocketAddress& to) {
  if (fd.get() < 0) {
    return Sent::Other;
  }
  const ssize_t sent = ::sendto(fd.get(), "x", 1, 0, to.get(), to.length);
  if (sent == 1) {
    return Sent::Through;
  }
  return errno == EPERM ? Sent::Dropped : Sent::Other;
}

// Whether `fd` has something to read (a datagram, or a connection to accept), waiting up to
// `milliseconds`.
inline bool readable(const sys::FileDescriptor& fd, int milliseconds) {
  pollfd ready{fd.get(), POLLIN, 0};
  return ::poll(&ready, 1, milliseconds) == 1 && (ready.revents & POLLIN) != 0;
}

// Reads what `fd` holds, so that the next probe starts empty.
inline void drain(const sys::FileDescriptor& fd) {
  char byte = 0;
  while (::recv(fd.get(), &byte, 1, MSG_DONTWAIT) >= 0) {
  }
}

// Starts a TCP connection from a socket of `family` to `to`; the handshake goes on without
// waiting.
inline sys::FileDescriptor start_connection(const SocketAddress& to) {
  sys::FileDescriptor fd(
      ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (::connect(fd.get(), to.get(), to.length) != 0 && errno != EINPROGRESS) {
    return sys::FileDescriptor(-1);
  }
  return fd;
}

} // namespace quorvel::net::testing
