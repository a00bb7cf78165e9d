#include "quorvel/sys/socket_splice.h"

#include "pipe_signal_held.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace quorvel::sys {
namespace {

boost::system::error_code last_error() {
  return {errno, boost::system::system_category()};
}

} // namespace

std::optional<SocketSplice> SocketSplice::open(std::size_t capacity,
                                               boost::system::error_code& error) {
  error.clear();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = last_error();
    return std::nullopt;
  }
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  int size = ::fcntl(write_end.get(), F_SETPIPE_SZ,
                     static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
  if (size < 0) {
    size = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  }
  if (size <= 0) {
    error = last_error();
    return std::nullopt;
  }
  return SocketSplice(std::move(read_end), std::move(write_end), static_cast<std::size_t>(size));
}

std::size_t SocketSplice::fill_from(int from, bool& ended, boost::system::error_code& error) {
  error.clear();
  if (full()) {
    return 0;
  }
  for (;;) {
    const ssize_t moved = ::splice(from, nullptr, write_end_.get(), nullptr, capacity_ - held_,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) {
      held_ += static_cast<std::size_t>(moved);
      return static_cast<std::size_t>(moved);
    }
    if (moved == 0) {
      ended = true;
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      error = last_error();
    }
    return 0;
  }
}

std::size_t SocketSplice::drain_to(int to, boost::system::error_code& error) {
  error.clear();
  if (held_ == 0) {
    return 0;
  }
  // A splice into a socket has no form without the signal that a closed peer raises.
  ssize_t moved = 0;
  int failure = 0;
  {
    detail::PipeSignalHeld held;
    do {
      moved =
          ::splice(read_end_.get(), nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (moved < 0 && errno == EINTR);
    failure = moved < 0 ? errno : 0;
    if (failure == EPIPE) {
      held.take_back_raised();
    }
  }
  if (moved > 0) {
    held_ -= static_cast<std::size_t>(moved);
    return static_cast<std::size_t>(moved);
  }
  if (failure != 0 && failure != EAGAIN) {
    error = {failure, boost::system::system_category()};
  }
  return 0;
}

} // namespace quorvel::sys
