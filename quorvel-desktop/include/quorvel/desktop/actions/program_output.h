#pragma once
// What a program the app starts writes to a pipe, read to its end on the runtime while the
// program runs, so that a program writing more than a pipe holds never waits on the app.

#include "quorvel/sys/file_descriptor.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quorvel::desktop {

// The bytes of `pipe` up to its end or its first failure, as they came.
boost::asio::awaitable<std::string> read_whole_pipe(sys::FileDescriptor pipe);

} // namespace quorvel::desktop
