#pragma once
// Reading a command's output pipes while it runs, on tasks of their own, so that the command
// never blocks on a full pipe.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::agent::detail {

// The output of one pipe, kept up to a limit; shared by its reader task and the request.
struct Capture {
  Capture(boost::asio::any_io_executor executor, std::size_t limit)
      : strand(boost::asio::make_strand(executor)), pipe(strand), limit(limit) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Touched on `strand` only.
  boost::asio::posix::stream_descriptor pipe;
  const std::size_t limit;

  std::mutex mu;
  // Guarded by mu.
  base::Bytes bytes;
  bool truncated = false;
  // Set when the reader ended on a read error.
  std::optional<base::Error> failure;

  // Becomes true when the reader has ended.
  base::WatchValue<bool> done{false};
};

// Starts the reader of `pipe` into a new capture of at most `limit` bytes. It reads 8 KiB at a
// time and goes on reading and dropping once the limit is reached.
std::shared_ptr<Capture> start_capture(boost::asio::any_io_executor executor,
                                       sys::FileDescriptor pipe, std::size_t limit);

// Stops the reader; what it kept stays.
void abort_capture(const std::shared_ptr<Capture>& capture);

} // namespace quorvel::agent::detail
