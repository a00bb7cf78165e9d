#pragma once
// Handing a started program its whole standard input through a pipe, such as a secret that must
// not show on its command line.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::sys {

// Writes `text` to `pipe` and closes it. A program that ended without reading is a failure
// (kind Io), not a SIGPIPE that ends this process. Meant for texts that fit the pipe's buffer
// (64 KiB): the write waits while the program does not read.
base::Result<void> give_pipe_input(FileDescriptor pipe, std::string_view text);

} // namespace quorvel::sys
