#include "quorvel/sys/pipe_input.h"

#include "quorvel/base/system_error.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace quorvel::sys {

base::Result<void> give_pipe_input(FileDescriptor pipe, std::string_view text) {
  // SIGPIPE held back on this thread alone while it writes, and one it raised taken back.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  int failure = 0;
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
    const timespec now{0, 0};
    (void)sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failure != 0) {
    return base::error_from_errno(failure).context("giving the program its input");
  }
  return base::ok();
}

} // namespace quorvel::sys
