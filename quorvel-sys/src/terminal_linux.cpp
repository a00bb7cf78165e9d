/*
 * Writes and reads whole buffers on a descriptor, carrying on after signals and short transfers,
 * and tells whether a descriptor is a terminal.
 */
#include "quorvel/sys/terminal.h"

#include "quorvel/base/system_error.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

base::Result<void> write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return base::error_from_errno(errno);
    }
    // write may take only part of the text; the next round sends what is left.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return base::ok();
}

base::Result<bool> read_exact(int fd, std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return base::error_from_errno(errno);
    }
    if (got == 0) {
      // An end before the first byte falls between frames and gives false; an end after it has cut
      // a frame short. An empty span gives true without reading at all.
      if (filled == 0) {
        return false;
      }
      return base::Error("the stream ended inside a frame", base::ErrorKind::UnexpectedEof);
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

} // namespace quorvel::sys
