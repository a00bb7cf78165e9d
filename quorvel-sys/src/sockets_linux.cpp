#include "quorvel/sys/sockets.h"

#include <cerrno>
#include <sys/socket.h>

namespace quorvel::sys {

FileDescriptor open_socket_descriptor(int family, int type, int protocol,
                                      boost::system::error_code& error) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  return FileDescriptor(fd);
}

std::optional<FileDescriptor> accept_socket_descriptor(int listener,
                                                       boost::system::error_code& error) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return FileDescriptor(fd);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      error = boost::system::error_code(errno, boost::system::system_category());
    }
    return std::nullopt;
  }
}

} // namespace quorvel::sys
