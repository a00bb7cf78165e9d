#pragma once
// SIGPIPE held back on the calling thread, shared by the files of this component. A write into
// a pipe or socket whose reader is gone raises SIGPIPE at the writing thread, which would end
// the process, unless that thread holds the signal back; the write then fails with EPIPE, and
// the signal it raised waits on the thread until it is taken back.

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace quorvel::sys::detail {

// Holds SIGPIPE back on this thread from its making until its end, when the thread's mask is as
// it was before.
class PipeSignalHeld {
public:
  PipeSignalHeld() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &before_);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  ~PipeSignalHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

  // After a write that failed with EPIPE: takes back the signal it raised.
  void take_back_raised() {
    const timespec now{0, 0};
    (void)sigtimedwait(&pipe_signal_, nullptr, &now);
  }

private:
  sigset_t pipe_signal_;
  sigset_t before_;
};

} // namespace quorvel::sys::detail
