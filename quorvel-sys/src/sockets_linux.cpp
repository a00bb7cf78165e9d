/*
 * Opens, accepts and writes to Linux sockets through direct system calls, reporting failures in an
 * error_code that the caller passes in. Descriptors become close-on-exec in the same call that
 * makes them, so a program started at that moment by another thread cannot inherit one. send_now
 * does not wait: it hands the pieces to the kernel in batches and returns how many bytes were
 * taken, leaving the rest to the caller.
 */
#include "quorvel/sys/sockets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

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
    // No pending connection, or a peer that gave up before being accepted, leaves error untouched.
    // An empty result without an error means there is nothing to accept now.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      error = boost::system::error_code(errno, boost::system::system_category());
    }
    return std::nullopt;
  }
}

std::size_t send_now(int socket, std::span<const base::ByteView> pieces,
                     boost::system::error_code& error) {
  error.clear();
  // Well under IOV_MAX (1024), and small enough for the stack.
  constexpr std::size_t PIECES_PER_CALL = 256;
  std::array<iovec, PIECES_PER_CALL> vectors{};
  std::size_t written = 0;
  for (std::size_t first = 0; first < pieces.size(); first += PIECES_PER_CALL) {
    // With 600 pieces the batches hold 256, 256 and 88.
    const std::size_t count = std::min(PIECES_PER_CALL, pieces.size() - first);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const base::ByteView piece = pieces[first + i];
      // sendmsg only reads the pieces; iovec has no const form.
      vectors[i] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
      bytes += piece.size();
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    ssize_t sent = 0;
    do {
      sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = boost::system::error_code(errno, boost::system::system_category());
      }
      // Bytes of earlier batches are already with the kernel, so they are counted even when error
      // is set.
      return written;
    }
    written += static_cast<std::size_t>(sent);
    // Going on to the next batch after a short send would leave a gap in the stream.
    if (static_cast<std::size_t>(sent) < bytes) {
      break; // the send buffer is full
    }
  }
  return written;
}

} // namespace quorvel::sys
