#include "quorvel/sys/pipe_input.h"

#include "pipe_signal_held.h"

#include "quorvel/base/system_error.h"

#include <errno.h>
#include <unistd.h>

namespace quorvel::sys {

base::Result<void> give_pipe_input(FileDescriptor pipe, std::string_view text) {
  int failure = 0;
  {
    detail::PipeSignalHeld held;
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(pipe.get(), text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        failure = n < 0 ? errno : EIO;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    if (failure == EPIPE) {
      held.take_back_raised();
    }
  }
  if (failure != 0) {
    return base::error_from_errno(failure).context("giving the program its input");
  }
  return base::ok();
}

} // namespace quorvel::sys
