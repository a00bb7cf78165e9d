#pragma once
// Structured logging: events with a level, a target and named fields.
//
// A target names where an event comes from, in `program::part` form ("quorveld::shell").
// The filter text is a comma-separated list of a default level and `target=level` items
// ("error,quorvel_control=info"); a target's level also covers its `::` children, the
// longest matching target wins, and a bare target name enables every level for it.
// Events go to standard error (or standard output, for the relay) as one line each:
//
//     2026-12-18T19:20:08.123Z INFO quorveld::shell: opened a shell peer=3f2a9c01
//
// Messages and field values are written with their control characters escaped
// (`escape_control_chars`: "\n", "\u{1b}"), so that text from outside in them never breaks
// the line or forges one.

#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::base::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

std::optional<Level> parse_level(std::string_view text);
std::string_view to_string(Level level);

class Filter {
public:
  // Fails with kind InvalidInput naming the first item that is neither a level, a target nor
  // `target=level`.
  static Result<Filter> parse(std::string_view text);

  // The lowest level that passes for `target`.
  Level level_for(std::string_view target) const;
  bool allows(std::string_view target, Level level) const;
  // The lowest level that passes for any target; below it nothing needs a look at targets.
  Level lowest_level() const;

private:
  // A later item for the same target replaces the earlier one.
  void set_target(std::string_view target, Level level);

  Level default_level_ = Level::Error;
  // Longest target first, so the first match is the most specific.
  std::vector<std::pair<std::string, Level>> targets_;
};

enum class Output { StandardError, StandardOutput };

// How a line begins. `Standard`, above; `Aligned`, the desktop app's: six digits of the
// second's fractions and the level right-aligned in five characters, so that the targets of
// consecutive lines line up:
//
//     2026-12-18T19:20:08.123456Z  INFO quorvel::instance: ...
enum class LineFormat { Standard, Aligned };

struct LogSetup {
  // The program's filter when the variable is unset or unreadable.
  std::string default_filter;
  // The variable holding the filter: "SPDLOG_LEVEL" for the app, the agent, the control
  // plane and the relay; "QUORVEL_LOG" for the network service and the network helper.
  std::string filter_variable = "SPDLOG_LEVEL";
  Output output = Output::StandardError;
  // Colours the lines by level; for an output that is a terminal.
  bool colour = false;
  // An unreadable variable falls back to the default filter without a word about it.
  bool quiet_about_variable = false;
  // For every sink, also those that `add_log_file` adds later.
  LineFormat format = LineFormat::Standard;
};

// Installs the process-wide filter and the sink. Safe to call again (tests); a later call
// with another output or colour choice replaces the sink.
void init(const LogSetup& setup);
// Replaces the filter alone.
void set_filter(Filter filter);

struct Field {
  std::string name;
  std::string value;
};

// Writes one event if the filter lets it through.
void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields = {});
// Writes one event whose message keeps its line breaks (each line escaped on its own): the
// record of a failure, whose stack trace follows its first line.
void write_lines(Level level, std::string_view target, std::string_view message);
// Whether this thread is inside the log file's writer now, holding its lock: a failure there
// must not log again, or it would wait for itself.
bool is_writing_log_on_this_thread();
// The open files the lines go to now, for a writer that may take no lock: a fatal signal's
// handler, whose thread may have been stopped inside a log line while it held a sink's lock.
// -1 where there is none. Read without a lock; a file moved aside by its rotation is replaced
// here before it is closed.
struct LogDescriptors {
  int file = -1;
  int standard = -1;
};
LogDescriptors log_descriptors();
// Writes into `out` how a line of `level` and `target` at `at` begins, as the sinks begin it
// without colour ("2026-12-18T19:20:08.123Z ERROR target: "), cut to fit; answers its length.
// Allocates nothing and takes no lock.
std::size_t format_line_start(std::span<char> out, Level level, std::string_view target,
                              std::chrono::system_clock::time_point at);
// Whether an event would be written. Takes no lock: events below every target's level (the
// trace lines of a running program) cost one atomic load.
bool enabled(std::string_view target, Level level);

// A target with fields that every event of it carries (`peer`, `stream`).
class Logger {
public:
  explicit Logger(std::string target) : target_(std::move(target)) {}

  template <class Value> Logger with(std::string name, const Value& value) const {
    Logger copy = *this;
    copy.fields_.push_back({std::move(name), fmt::format("{}", value)});
    return copy;
  }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> text, Args&&... args) const {
    if (enabled(target_, level)) {
      write(level, target_, fmt::format(text, std::forward<Args>(args)...), fields_);
    }
  }
  template <class... Args> void trace(fmt::format_string<Args...> text, Args&&... args) const {
    log(Level::Trace, text, std::forward<Args>(args)...);
  }
  template <class... Args> void debug(fmt::format_string<Args...> text, Args&&... args) const {
    log(Level::Debug, text, std::forward<Args>(args)...);
  }
  template <class... Args> void info(fmt::format_string<Args...> text, Args&&... args) const {
    log(Level::Info, text, std::forward<Args>(args)...);
  }
  template <class... Args> void warn(fmt::format_string<Args...> text, Args&&... args) const {
    log(Level::Warn, text, std::forward<Args>(args)...);
  }
  template <class... Args> void error(fmt::format_string<Args...> text, Args&&... args) const {
    log(Level::Error, text, std::forward<Args>(args)...);
  }

  const std::string& target() const { return target_; }

private:
  std::string target_;
  std::vector<Field> fields_;
};

} // namespace quorvel::base::log
