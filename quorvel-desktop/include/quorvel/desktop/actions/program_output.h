#pragma once
// What a program the app starts writes to a pipe, read to its end on the runtime while the
// program runs, so that a program writing more than a pipe holds never waits on the app.

#include "quorvel/sys/file_descriptor.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::desktop {

// The bytes of `pipe` up to its end or its first failure, as they came.
boost::asio::awaitable<std::string> read_whole_pipe(sys::FileDescriptor pipe);

// Writes `text` (which fits a pipe's buffer) to `pipe` and closes it, so that the program reads
// to its end; whether all of it went. A program that ended without reading ends nothing here.
bool write_whole_pipe(sys::FileDescriptor pipe, std::string_view text);

} // namespace quorvel::desktop
