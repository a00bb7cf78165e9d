#pragma once
// What a program the app starts writes to a pipe, read to its end on the runtime while the
// program runs, so that a program writing more than a pipe holds never waits on the app.

#include "quorvel/sys/file_descriptor.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quorvel::desktop {

// The bytes of `pipe` up to its end or its first failure, as they came.
boost::asio::awaitable<std::string> read_whole_pipe(sys::FileDescriptor pipe);

// Writes `text` to `pipe` and closes it, so that the program reads to its end; whether all of
// it went (a program that ends without reading closes its end first).
boost::asio::awaitable<bool> write_whole_pipe(sys::FileDescriptor pipe, std::string text);

} // namespace quorvel::desktop
