#include "quorvel/sys/fatal_signals.h"

#include "quorvel/sys/thread_name.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace quorvel::sys {
namespace {

constexpr std::array<int, 5> FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Large enough for the handler's formatting.
constexpr std::size_t SIGNAL_STACK_BYTES = 256 * 1024;

std::atomic<FatalSignalHandler> installed{nullptr};
std::atomic<FailingThreadProbe> installed_probe{nullptr};
// Written once by `handle_fatal_signals`, before any handler can run.
std::array<struct sigaction, FATAL_SIGNALS.size()> previous_actions{};

thread_local bool has_signal_stack = false;
// A failure inside the handler on this thread takes the previous action at once; a fault on
// the failure thread, which blocks the fatal signals, takes the system's.
thread_local bool in_handler = false;
thread_local bool is_failure_thread = false;

// The failing thread hands the failure thread the address of its `FatalSignal` through one pipe
// and waits for a byte back through the other; written once, before any handler can run.
int handed_read = -1;
int handed_write = -1;
int done_read = -1;
int done_write = -1;
// The process the failure thread runs in: a child forked from it shares the pipes but not the
// thread, and its failures must not reach the parent's.
pid_t failure_thread_process = -1;
// Raised by the thread whose failure is being handled: one at a time. Another thread failing
// meanwhile waits until `failure_done`, so that its signal does not end the process under the
// first one's handler.
std::atomic<bool> failure_handed{false};
std::atomic<bool> failure_done{false};

const char* signal_name(int number) {
  switch (number) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGABRT:
    return "SIGABRT";
  default:
    return "signal";
  }
}

void restore_previous(int number) {
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    if (FATAL_SIGNALS[i] == number) {
      ::sigaction(number, &previous_actions[i], nullptr);
    }
  }
}

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

constexpr std::int64_t HANDLER_LIMIT_MS =
    std::chrono::duration_cast<std::chrono::milliseconds>(FATAL_SIGNAL_HANDLER_LIMIT).count();

// Waits for the failure thread's byte, at most FATAL_SIGNAL_HANDLER_LIMIT in all.
void wait_for_failure_thread() {
  const std::int64_t limit = monotonic_ms() + HANDLER_LIMIT_MS;
  for (;;) {
    const std::int64_t left = limit - monotonic_ms();
    if (left <= 0) {
      return;
    }
    pollfd done{.fd = done_read, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&done, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready > 0) {
      char byte = 0;
      (void)::read(done_read, &byte, 1);
    }
    return;
  }
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool handled = installed.load() != nullptr && !in_handler && !is_failure_thread &&
                       ::getpid() == failure_thread_process;
  if (handled && !failure_handed.exchange(true)) {
    in_handler = true;
    // A fault has an address; a signal another process sent has its sender instead. Formatted
    // in place: this thread may have been stopped inside the allocator.
    const int code = info != nullptr ? info->si_code : 0;
    std::array<char, 128> text{};
    const auto formatted =
        info != nullptr && code <= 0
            ? fmt::format_to_n(text.data(), text.size(), "{} (code {}, sent by process {})",
                               signal_name(number), code, info->si_pid)
            : fmt::format_to_n(text.data(), text.size(), "{} (code {}, address {})",
                               signal_name(number), code,
                               info != nullptr ? info->si_addr : nullptr);
    std::array<char, THREAD_NAME_ROOM> thread{};
    FatalSignal signal{.description =
                           std::string_view(text.data(), std::min(formatted.size, text.size())),
                       .context = context,
                       .thread_name = current_thread_name(thread)};
    if (const FailingThreadProbe probe = installed_probe.load(); probe != nullptr) {
      signal.probed = probe();
    }
    const FatalSignal* handed = &signal;
    if (::write(handed_write, &handed, sizeof handed) == sizeof handed) {
      wait_for_failure_thread();
    }
    failure_done.store(true);
    in_handler = false;
  } else if (handled) {
    const std::int64_t limit = monotonic_ms() + HANDLER_LIMIT_MS;
    const timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
    while (!failure_done.load() && monotonic_ms() < limit) {
      ::nanosleep(&pause, nullptr);
    }
  }
  restore_previous(number);
  errno = saved_errno;
  // A fault comes back when the handler returns and the instruction runs again, now under the
  // previous action; a signal sent by someone (kill, abort) must be raised anew.
  if (info == nullptr || info->si_code <= 0) {
    ::raise(number);
  }
}

// The failure thread: runs the handler for each failure handed to it.
void serve_failures() {
  is_failure_thread = true;
  name_current_thread("quorvel:failure");
  for (;;) {
    const FatalSignal* handed = nullptr;
    const ssize_t got = ::read(handed_read, &handed, sizeof handed);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got != sizeof handed) {
      return;
    }
    installed.load()(*handed);
    const char done = 1;
    (void)::write(done_write, &done, 1);
  }
}

bool start_failure_thread() {
  int handed[2];
  int done[2];
  if (::pipe2(handed, O_CLOEXEC) != 0) {
    return false;
  }
  if (::pipe2(done, O_CLOEXEC) != 0) {
    ::close(handed[0]);
    ::close(handed[1]);
    return false;
  }
  failure_thread_process = ::getpid();
  handed_read = handed[0];
  handed_write = handed[1];
  done_read = done[0];
  done_write = done[1];
  // The thread starts, and stays, with the fatal signals blocked, as it inherits this thread's
  // mask: a signal sent to the process (kill) then always goes to a thread whose failure it can
  // serve, also one sent before it ran its first line (when it would take the signal for a
  // failure of its own and wait for itself). A fault of its own takes the system's action.
  sigset_t fatal;
  sigemptyset(&fatal);
  for (const int number : FATAL_SIGNALS) {
    sigaddset(&fatal, number);
  }
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &fatal, &before);
  bool started = true;
  try {
    // It lives as long as the process; nothing joins it.
    std::thread(serve_failures).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) {
    return false;
  }
  return true;
}

} // namespace

void prepare_thread_for_fatal_signals() {
  if (has_signal_stack) {
    return;
  }
  // Kept for the thread's life and beyond: a thread's signal stack cannot be taken back safely.
  // Mapped, not allocated: a sanitizer's runtime unmaps the signal stack of a thread that ends.
  void* memory = ::mmap(nullptr, SIGNAL_STACK_BYTES, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    return;
  }
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = SIGNAL_STACK_BYTES;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, SIGNAL_STACK_BYTES);
    return;
  }
  has_signal_stack = true;
}

void handle_fatal_signals(FatalSignalHandler handler, FailingThreadProbe probe) {
  prepare_thread_for_fatal_signals();
  if (!start_failure_thread()) {
    return;
  }
  installed_probe.store(probe);
  installed.store(handler);
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction action{};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(FATAL_SIGNALS[i], &action, &previous_actions[i]);
  }
}

void pass_fatal_signals_on_this_thread(bool passing) {
  in_handler = passing;
}

void write_to_descriptor(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(descriptor, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void write_to_standard_error(std::string_view text) {
  write_to_descriptor(STDERR_FILENO, text);
}

} // namespace quorvel::sys
