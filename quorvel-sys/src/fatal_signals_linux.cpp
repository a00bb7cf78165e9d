#include "quorvel/sys/fatal_signals.h"

#include <fmt/format.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quorvel::sys {
namespace {

constexpr std::array<int, 5> FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Large enough for the handler's formatting and the stack walk.
constexpr std::size_t SIGNAL_STACK_BYTES = 256 * 1024;

std::atomic<FatalSignalHandler> installed{nullptr};
// Written once by `handle_fatal_signals`, before any handler can run.
std::array<struct sigaction, FATAL_SIGNALS.size()> previous_actions{};

thread_local bool has_signal_stack = false;
// A failure inside the handler on this thread takes the previous action at once.
thread_local bool in_handler = false;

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

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  FatalSignalHandler handler = installed.load();
  if (handler != nullptr && !in_handler) {
    in_handler = true;
    // A fault has an address; a signal another process sent has its sender instead.
    const int code = info != nullptr ? info->si_code : 0;
    const std::string description =
        info != nullptr && code <= 0 ? fmt::format("{} (code {}, sent by process {})",
                                                   signal_name(number), code, info->si_pid)
                                     : fmt::format("{} (code {}, address {})", signal_name(number),
                                                   code, info != nullptr ? info->si_addr : nullptr);
    const FatalSignal signal{.description = description, .context = context};
    handler(signal);
    in_handler = false;
  }
  restore_previous(number);
  errno = saved_errno;
  // A fault comes back when the handler returns and the instruction runs again, now under the
  // previous action; a signal sent by someone (kill, abort) must be raised anew.
  if (info == nullptr || info->si_code <= 0) {
    ::raise(number);
  }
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

void handle_fatal_signals(FatalSignalHandler handler) {
  installed.store(handler);
  prepare_thread_for_fatal_signals();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction action{};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(FATAL_SIGNALS[i], &action, &previous_actions[i]);
  }
}

void write_to_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(STDERR_FILENO, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

} // namespace quorvel::sys
