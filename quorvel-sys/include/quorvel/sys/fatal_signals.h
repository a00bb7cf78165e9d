#pragma once
// The signals by which the system ends a program that went wrong (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT): one handler of the program's may look at the failure first, on the failing
// thread and on a stack of its own (so that a stack overflow still reaches it), after which the
// action that was there before is restored and the signal raised again.

#include <string>
#include <string_view>

namespace quorvel::sys {

// What the handler learns of a fatal signal.
struct FatalSignal {
  // "SIGSEGV (code 1, address 0x10)": the signal's name, its code and the faulting address, or
  // "SIGSEGV (code 0, sent by process 812)" for a signal that a process sent.
  std::string description;
  // The machine context the signal interrupted (for `walk_stack`).
  const void* context = nullptr;
};

// Runs on the failing thread inside the signal handler; only a best effort is safe there.
using FatalSignalHandler = void (*)(const FatalSignal& signal);

// Installs `handler` for the five signals, keeping the actions before it to restore, and gives
// the calling thread its signal stack. Called once, by the main thread.
void handle_fatal_signals(FatalSignalHandler handler);

// Gives the calling thread a stack for fatal signals (once per thread; later calls do nothing),
// so that a stack overflow on it still reaches the handler. Threads the tree starts get one when
// they are named.
void prepare_thread_for_fatal_signals();

// Writes `text` to standard error with one write(2) per piece, taking no lock: for the
// failure path, also inside a signal handler.
void write_to_standard_error(std::string_view text);

} // namespace quorvel::sys
