#include "quorvel/mesh/logs/log_panics.h"

#include "quorvel/mesh/report/report_context.h"

#include "quorvel/sys/fatal_signals.h"
#include "quorvel/sys/stack_walk.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/failure.h"
#include "quorvel/base/log.h"
#include "quorvel/base/task_label.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quorvel::mesh::logs {
namespace {

constexpr std::size_t MAX_TRACE_FRAMES = 256;
// Room for a line's time, level and target.
constexpr std::size_t LINE_START_ROOM = 128;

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

// What a failing thread shows of itself to the failure thread (sys/fatal_signals.h), taken on
// it inside its signal handler.
struct FailingThread {
  bool rendering_report = false;
  const base::TaskLabel* label = nullptr;
};
thread_local FailingThread failing_thread;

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

// The functions below are named after `log_panics` (outside the unnamed namespace), so that a
// report's stack knows them as the failure machinery.

// Records `failure` as the report for the next start, when there is a place for it.
void log_panics_record(const base::Failure& failure); // NOLINT: file-local, named on purpose
void log_panics_record(const base::Failure& failure) {
  const Installed& hook = installed();
  if (hook.report_path) {
    report::record(*hook.report_path, hook.program, hook.log_path, failure, anchor());
  }
}

// Logs and records `failure`; the caller hands it on.
void log_panics_handle(const base::Failure& failure); // NOLINT: file-local, named on purpose
void log_panics_handle(const base::Failure& failure) {
  // A thread failing inside the log file's writer would wait for its own lock.
  if (!base::log::is_writing_log_on_this_thread() &&
      base::log::enabled(FAILURE_LOG_TARGET, base::log::Level::Error)) {
    base::log::write_lines(base::log::Level::Error, FAILURE_LOG_TARGET,
                           fmt::format("the program failed: {}{}", failure.description,
                                       stack_trace(failure.signal_context)));
  }
  log_panics_record(failure);
}

// Logs a fatal signal's event, on the failure thread, straight into the log's files with one
// write each: the failing thread, stopped meanwhile, may hold a sink's lock.
void log_panics_write_signal_event( // NOLINT: file-local, named on purpose
    const sys::FatalSignal& signal);
void log_panics_write_signal_event(const sys::FatalSignal& signal) {
  if (!base::log::enabled(FAILURE_LOG_TARGET, base::log::Level::Error)) {
    return;
  }
  std::array<char, LINE_START_ROOM> start{};
  const std::size_t length = base::log::format_line_start(
      start, base::log::Level::Error, FAILURE_LOG_TARGET, std::chrono::system_clock::now());
  std::string event(start.data(), length);
  event += "the program failed: ";
  event += base::escape_control_chars(signal.description);
  // The stack's names are the symbols' own, which hold no line breaks.
  event += stack_trace(signal.context);
  event += '\n';
  const base::log::LogDescriptors descriptors = base::log::log_descriptors();
  for (const int descriptor : {descriptors.file, descriptors.standard}) {
    if (descriptor >= 0) {
      sys::write_to_descriptor(descriptor, event);
    }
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
      sys::pass_fatal_signals_on_this_thread(true);
      log_panics_handle(failure);
      sys::pass_fatal_signals_on_this_thread(false);
      handling = false;
    }
    if (installed().previous_hook != nullptr) {
      installed().previous_hook(failure);
    }
  });

  hook.previous_terminate = std::set_terminate([] {
    if (!handling) {
      handling = true;
      // The abort below ends this record; it is not a failure of its own.
      sys::pass_fatal_signals_on_this_thread(true);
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

  // Runs on the failure thread (sys/fatal_signals.h), which shares no lock with the thread
  // that failed.
  sys::handle_fatal_signals(
      [](const sys::FatalSignal& signal) {
        handling = true;
        log_panics_write_signal_event(signal);
        const auto* failing = static_cast<const FailingThread*>(signal.probed);
        // A failure inside a report's rendering leaves the report it renders as it is.
        if (failing == nullptr || !failing->rendering_report) {
          base::Failure failure = failure_without_place(std::string(signal.description));
          failure.signal_context = signal.context;
          failure.thread = std::string(signal.thread_name);
          if (failing != nullptr && failing->label != nullptr) {
            failure.task_label = failing->label->try_text();
          }
          log_panics_record(failure);
        }
        handling = false;
      },
      []() -> const void* {
        failing_thread = FailingThread{.rendering_report = report::is_rendering_report(),
                                       .label = base::running_task_label()};
        return &failing_thread;
      });
}

} // namespace quorvel::mesh::logs
