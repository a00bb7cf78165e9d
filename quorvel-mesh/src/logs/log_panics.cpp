#include "quorvel/mesh/logs/log_panics.h"

#include "quorvel/sys/fatal_signals.h"
#include "quorvel/sys/stack_walk.h"

#include "quorvel/base/failure.h"
#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>

namespace quorvel::mesh::logs {
namespace {

constexpr std::size_t MAX_TRACE_FRAMES = 256;

// Set once by `log_panics`, before any hook of it can run.
struct Installed {
  std::optional<std::filesystem::path> report_path;
  report::ReportedProgram program;
  std::optional<std::filesystem::path> log_path;
  base::FailureHook previous_hook = nullptr;
  std::terminate_handler previous_terminate = nullptr;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

// Raised while this thread handles a failure: a failure inside the handling only goes on to
// the handler before ours.
thread_local bool handling = false;

std::string stack_trace(const void* signal_context) {
  std::string trace;
  const std::vector<sys::StackFrame> frames = sys::walk_stack(MAX_TRACE_FRAMES, signal_context);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const sys::StackFrame& frame = frames[i];
    trace += fmt::format("\n  {:>3}: {:#018x} {}", i, frame.address,
                         frame.name.empty() ? std::string("?") : frame.name);
    if (frame.function_start && frame.address >= *frame.function_start) {
      trace += fmt::format(" +{:#x}", frame.address - *frame.function_start);
    }
  }
  return trace;
}

std::uintptr_t anchor() {
  return reinterpret_cast<std::uintptr_t>(&log_panics); // NOLINT: an address to measure from
}

} // namespace

// Logs and records `failure`; the caller hands it on. Named after `log_panics` (outside the
// unnamed namespace), so that a report's stack knows it as the failure machinery.
void log_panics_handle(const base::Failure& failure); // NOLINT: file-local, named on purpose
void log_panics_handle(const base::Failure& failure) {
  const Installed& hook = installed();
  // A thread failing inside the log file's writer would wait for its own lock.
  if (!base::log::is_writing_log_on_this_thread() &&
      base::log::enabled(FAILURE_LOG_TARGET, base::log::Level::Error)) {
    base::log::write_lines(base::log::Level::Error, FAILURE_LOG_TARGET,
                           fmt::format("the program failed: {}{}", failure.description,
                                       stack_trace(failure.signal_context)));
  }
  if (hook.report_path) {
    report::record(*hook.report_path, hook.program, hook.log_path, failure, anchor());
  }
}

namespace {

base::Failure failure_without_place(std::string description) {
  return base::Failure{.message = description, .file = "unknown", .description = description};
}

} // namespace

void log_panics(std::optional<std::filesystem::path> report_path, report::ReportedProgram program,
                std::optional<std::filesystem::path> log_path) {
  Installed& hook = installed();
  hook.report_path = std::move(report_path);
  hook.program = std::move(program);
  hook.log_path = std::move(log_path);

  // The handlers are lambdas of this function, so that a stack walk knows them by its name.
  hook.previous_hook = base::set_failure_hook([](const base::Failure& failure) {
    if (!handling) {
      handling = true;
      log_panics_handle(failure);
      handling = false;
    }
    if (installed().previous_hook != nullptr) {
      installed().previous_hook(failure);
    }
  });

  hook.previous_terminate = std::set_terminate([] {
    if (!handling) {
      handling = true;
      base::Failure failure = failure_without_place("terminate called without an active exception");
      if (std::exception_ptr escaped = std::current_exception()) {
        // An uncaught exception has no place in our code that caught it: "unknown:0:0".
        failure.message = base::failure_of_exception(escaped, {}).message;
        failure.description = fmt::format("terminate called after throwing {}: {}",
                                          base::exception_type_name(escaped),
                                          failure.message.value_or("(no message)"));
      }
      log_panics_handle(failure);
    }
    if (installed().previous_terminate != nullptr) {
      installed().previous_terminate();
    }
    std::abort();
  });

  sys::handle_fatal_signals([](const sys::FatalSignal& signal) {
    if (handling) {
      return;
    }
    handling = true;
    base::Failure failure = failure_without_place(signal.description);
    failure.signal_context = signal.context;
    log_panics_handle(failure);
    handling = false;
  });
}

} // namespace quorvel::mesh::logs
