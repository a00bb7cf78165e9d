/*
 * Binds a Unix datagram socket at a path and hands out each datagram that arrives there as one
 * string.
 */
#include "quorvel/sys/testing/notify_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorvel::sys::testing {

NotifySocket::NotifySocket(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is held back so that the zeroed address keeps its terminating null.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // A wait for a message that does not come ends after 30 seconds, and next() then gives nullopt.
  const timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<std::string> NotifySocket::next() {
  char buffer[512];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got < 0) {
    return std::nullopt;
  }
  // An empty datagram gives an empty string, not nullopt.
  return std::string(buffer, static_cast<std::size_t>(got));
}

} // namespace quorvel::sys::testing
