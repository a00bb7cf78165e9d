#pragma once
// Writing through a file descriptor, shared by the files of this component.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/system_error.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel::sys::detail {

// Writes all of `data`, going on after interruptions; kind WriteZero when the file takes
// nothing.
inline base::Result<void> write_all_to(int fd, base::ByteView data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::error_from_errno(errno);
    }
    if (written == 0) {
      return base::Error("the file took no bytes", base::ErrorKind::WriteZero);
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return base::ok();
}

} // namespace quorvel::sys::detail
