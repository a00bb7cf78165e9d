#pragma once
// Unexpected failures inside the program: a broken invariant (`check_bug`) and an exception that
// escapes a task or a blocking step. Each runs the process's failure hook on the failing thread
// and then goes on as a failed task does: the task's owner gets the error and the program goes
// on. The hook writes the standard failure message on standard error until a program installs
// its own (one that logs the failure and records a problem report), which calls the hook it
// replaced last.

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::base {

// What the failure hook is handed.
struct Failure {
  // The failure's own text; none when what failed carried none.
  std::optional<std::string> message;
  // Where it was raised: a bug check's own place, or for an escaped exception the place that
  // started the task which caught it (an exception carries no place of its own).
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // The standard description: what failed, its message and where.
  std::string description;
  // From a fatal signal: the machine context the signal interrupted, where a stack walk starts;
  // null otherwise.
  const void* signal_context = nullptr;
  // When another thread handles the failure: the failing thread's name and its task's label
  // (sys/thread_name.h, task_label.h), which only that thread can see. None on the failing
  // thread itself.
  std::optional<std::string> thread;
  std::optional<std::string> task_label;
};

using FailureHook = void (*)(const Failure& failure);

// Makes `hook` the process's failure hook and returns the one it replaces. Called once, early,
// before other threads fail.
FailureHook set_failure_hook(FailureHook hook);

// Runs the process's failure hook with `failure`.
void run_failure_hook(const Failure& failure);

// The hook that is in place until a program installs its own: writes "the program failed: ",
// the description and a line break to standard error.
void write_standard_failure_message(const Failure& failure);

// The exception a failed bug check throws once the hook has run, so that the task goes on as a
// failed task; the task's catch does not run the hook a second time.
class BugFound : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// A broken invariant of our own code. When `holds` is false, runs the failure hook with `what`
// at `where`, then throws BugFound.
void check_bug(bool holds, std::string_view what,
               std::source_location where = std::source_location::current());

// The failure that `exception` (escaped from a task or a blocking step caught at `where`)
// stands for: its `what()` as the message, its type and message in the description.
Failure failure_of_exception(std::exception_ptr exception, const std::source_location& where);

// The type of the exception `exception` holds, demangled ("std::runtime_error").
std::string exception_type_name(std::exception_ptr exception);

// Whether `exception` is a BugFound, whose failure was already handed to the hook.
bool is_bug_found(std::exception_ptr exception);

} // namespace quorvel::base
