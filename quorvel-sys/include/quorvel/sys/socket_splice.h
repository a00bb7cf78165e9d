#pragma once
// Bytes carried from one connected socket to another without passing through the process. The
// kernel moves the pages that one socket received into a pipe of its own, and from the pipe
// into the other socket's send queue (splice(2)). A copy through a buffer of the process would
// cost a read and a write of every byte instead, both on the copying thread.

#include "quorvel/sys/file_descriptor.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace quorvel::sys {

// One direction's pipe. Both sockets must be non-blocking; nothing here waits.
class SocketSplice {
public:
  // A pipe of about `capacity` bytes, its two ends close-on-exec. Where the system refuses that
  // size (a process without the right to pass its limit of pipe memory) it keeps its default.
  // None, with `error` set, when no pipe could be made.
  static std::optional<SocketSplice> open(std::size_t capacity, boost::system::error_code& error);

  // Moves into the pipe what the socket `from` has received, as much as the pipe takes, and
  // gives the bytes moved: 0 when `from` has nothing yet, or the pipe is full. Sets `ended` at
  // the end of `from`'s stream. A failure sets `error`.
  std::size_t fill_from(int from, bool& ended, boost::system::error_code& error);

  // Moves what the pipe holds into the socket `to`, as much as its send buffer takes, and gives
  // the bytes moved: 0 when that buffer is full. A connection that `to`'s peer closed is the
  // failure EPIPE in `error`, never the signal that would end the process.
  std::size_t drain_to(int to, boost::system::error_code& error);

  // Bytes in the pipe, not yet in `to`.
  std::size_t held() const { return held_; }
  bool full() const { return held_ >= capacity_; }

private:
  SocketSplice(FileDescriptor read_end, FileDescriptor write_end, std::size_t capacity)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)), capacity_(capacity) {}

  FileDescriptor read_end_;
  FileDescriptor write_end_;
  std::size_t capacity_;
  std::size_t held_ = 0;
};

} // namespace quorvel::sys
