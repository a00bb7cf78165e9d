#pragma once
// The signals by which the system ends a program that went wrong (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT): one handler of the program's may look at the failure first, after which the
// action that was there before is restored and the signal raised again.
//
// The failing thread may have been stopped anywhere, holding a lock or inside the allocator, so
// its signal handler (on a stack of its own, so that a stack overflow still reaches it) takes no
// lock and allocates nothing: it hands the failure to a thread kept waiting for it and waits for
// that thread at most FATAL_SIGNAL_HANDLER_LIMIT. The program's handler runs there, free to
// allocate, as long as it takes no lock that the failing thread may hold.

#include <chrono>
#include <string_view>

namespace quorvel::sys {

// What the handler learns of a fatal signal.
struct FatalSignal {
  // "SIGSEGV (code 1, address 0x10)": the signal's name, its code and the faulting address, or
  // "SIGSEGV (code 0, sent by process 812)" for a signal that a process sent. Lives as long as
  // the handler runs.
  std::string_view description;
  // The machine context the signal interrupted (for `walk_stack`, from any thread, as the
  // failing thread waits meanwhile).
  const void* context = nullptr;
  // The failing thread's name, as `current_thread_name` gives it.
  std::string_view thread_name;
  // What the program's probe saw on the failing thread; null without a probe.
  const void* probed = nullptr;
};

// Looks, on the failing thread inside its signal handler, at what only that thread can see (its
// own thread-local state), for the handler; takes no lock and allocates nothing. What it answers
// must stay valid while the failing thread waits.
using FailingThreadProbe = const void* (*)();

inline constexpr std::chrono::seconds FATAL_SIGNAL_HANDLER_LIMIT{10};

// Runs on the failure thread while the failing thread waits; one failure at a time.
using FatalSignalHandler = void (*)(const FatalSignal& signal);

// Installs `handler` for the five signals, keeping the actions before it to restore, starts the
// failure thread ("quorvel:failure") and gives the calling thread its signal stack. Called once,
// by the main thread. Without a failure thread (the system refused one) a fatal signal takes the
// previous action at once.
void handle_fatal_signals(FatalSignalHandler handler, FailingThreadProbe probe = nullptr);

// While `passing`, a fatal signal on the calling thread takes the previous action at once: for a
// thread that handles a failure of its own already (the abort that ends its record).
void pass_fatal_signals_on_this_thread(bool passing);

// Gives the calling thread a stack for fatal signals (once per thread; later calls do nothing),
// so that a stack overflow on it still reaches the handler. Threads the tree starts get one when
// they are named.
void prepare_thread_for_fatal_signals();

// Writes `text` to the open file `descriptor` with one write(2) per piece, taking no lock and
// allocating nothing: for the failure path, also inside a signal handler. A failed write ends it.
void write_to_descriptor(int descriptor, std::string_view text);

// `write_to_descriptor` on standard error.
void write_to_standard_error(std::string_view text);

} // namespace quorvel::sys
