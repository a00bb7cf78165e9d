#include "quorvel/base/log.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/escaped_text.h"

#include "log_sinks.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

namespace quorvel::base::log {
namespace {

// The filter is read on every log call from any thread and replaced a handful of times in a
// process's life, so readers take the current one through an atomic pointer instead of a
// lock. Installed filters never change and stay until the process ends, as a reader may
// still be looking at an older one.
struct State {
  std::mutex mu;
  std::deque<Filter> installed; // guarded by mu; never shrinks
  std::atomic<const Filter*> filter{nullptr};
  // The current filter's lowest level, for the check that most calls end at.
  std::atomic<Level> lowest{Filter().lowest_level()};
  std::shared_ptr<spdlog::logger> sink; // guarded by mu
  std::atomic<LineFormat> format{LineFormat::Standard};
  // Where the sink writes, for the failure path that may take no lock.
  std::atomic<int> file_descriptor{-1};
  std::atomic<int> standard_descriptor{::fileno(stderr)};
};

// Never destroyed: threads still running and a fatal signal's hook during the process's end
// log after the static objects are gone.
State& state() {
  static State& instance = *new State;
  return instance;
}

const Filter& default_filter() {
  static const Filter& filter = *new Filter;
  return filter;
}

void install(Filter filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Level lowest = filter.lowest_level();
  s.installed.push_back(std::move(filter));
  s.filter.store(&s.installed.back(), std::memory_order_release);
  s.lowest.store(lowest, std::memory_order_release);
}

// A filter's items are split by spaces and tabs only.
std::string_view trim(std::string_view text) {
  return trim_ascii_white_space(text, " \t");
}

bool is_target_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

bool covers(std::string_view filter_target, std::string_view target) {
  if (!target.starts_with(filter_target)) {
    return false;
  }
  std::string_view rest = target.substr(filter_target.size());
  return rest.empty() || rest.starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
  case Level::Trace:
    return spdlog::level::trace;
  case Level::Debug:
    return spdlog::level::debug;
  case Level::Info:
    return spdlog::level::info;
  case Level::Warn:
    return spdlog::level::warn;
  case Level::Error:
    return spdlog::level::err;
  case Level::Off:
    return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The pieces of an aligned line's text, "LEVEL target: message", for a coloured sink: the
// level in its colour, the target dimmed, the message plain.
constexpr std::size_t ALIGNED_LEVEL_WIDTH = 5;

std::string_view payload_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.payload.data(), msg.payload.size());
}

class LevelPart final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text = payload_of(msg).substr(0, ALIGNED_LEVEL_WIDTH);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelPart>();
  }
};

// The target with its ":" when `target` is set, else the message after it.
class TargetOrMessagePart final : public spdlog::custom_flag_formatter {
public:
  explicit TargetOrMessagePart(bool target) : target_(target) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view rest =
        payload_of(msg).substr(std::min(payload_of(msg).size(), ALIGNED_LEVEL_WIDTH + 1));
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
      rest = target_ ? std::string_view() : rest;
    } else {
      rest = target_ ? rest.substr(0, colon + 1) : rest.substr(colon + 2);
    }
    dest.append(rest.data(), rest.data() + rest.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TargetOrMessagePart>(target_);
  }

private:
  bool target_;
};

bool is_colour_sink(const spdlog::sink_ptr& sink) {
  return std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stderr_sink_mt>(sink) ||
         std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sink);
}

// Dims the time and the target and colours the level alone.
std::unique_ptr<spdlog::formatter> aligned_colour_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelPart>('*');
  formatter->add_flag<TargetOrMessagePart>('&', true);
  formatter->add_flag<TargetOrMessagePart>('~', false);
  formatter->set_pattern("\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %^%*%$ \x1b[2m%&\x1b[0m %~");
  return formatter;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks, bool colour) {
  auto logger = std::make_shared<spdlog::logger>("quorvel", sinks.begin(), sinks.end());
  const bool aligned = state().format.load(std::memory_order_relaxed) == LineFormat::Aligned;
  const std::string time = aligned ? "%Y-%m-%dT%H:%M:%S.%fZ" : "%Y-%m-%dT%H:%M:%S.%eZ";
  logger->set_pattern(colour ? time + " %^%v%$" : time + " %v", spdlog::pattern_time_type::utc);
  if (colour && aligned) {
    for (const spdlog::sink_ptr& sink : logger->sinks()) {
      if (is_colour_sink(sink)) {
        sink->set_formatter(aligned_colour_formatter());
      }
    }
  }
  logger->set_level(spdlog::level::trace);
  // Every line reaches a pipe or a service log at once, as the programs run for long.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> make_sink(Output output, bool colour) {
  return make_logger({detail::standard_sink(output, colour)}, colour);
}

std::shared_ptr<spdlog::logger> stderr_sink() {
  return make_sink(Output::StandardError, false);
}

} // namespace

namespace detail {

spdlog::sink_ptr standard_sink(Output output, bool colour) {
  const bool to_stdout = output == Output::StandardOutput;
  if (colour) {
    // The caller has decided (a terminal, say); TERM and NO_COLOR change nothing.
    auto mode = spdlog::color_mode::always;
    return to_stdout
               ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode))
               : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
  }
  if (to_stdout) {
    return std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

void replace_sinks(std::vector<spdlog::sink_ptr> sinks, bool colour, LogDescriptors descriptors) {
  std::shared_ptr<spdlog::logger> logger = make_logger(std::move(sinks), colour);
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(logger);
  s.file_descriptor.store(descriptors.file);
  s.standard_descriptor.store(descriptors.standard);
}

void on_log_file_reopened(int from, int to) {
  state().file_descriptor.compare_exchange_strong(from, to);
}

} // namespace detail

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "trace") {
    return Level::Trace;
  }
  if (lower == "debug") {
    return Level::Debug;
  }
  if (lower == "info") {
    return Level::Info;
  }
  if (lower == "warn" || lower == "warning") {
    return Level::Warn;
  }
  if (lower == "error" || lower == "err") {
    return Level::Error;
  }
  if (lower == "off") {
    return Level::Off;
  }
  return std::nullopt;
}

std::string_view to_string(Level level) {
  switch (level) {
  case Level::Trace:
    return "TRACE";
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return "INFO";
  case Level::Warn:
    return "WARN";
  case Level::Error:
    return "ERROR";
  case Level::Off:
    return "OFF";
  }
  return "OFF";
}

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) {
      continue;
    }
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level_ = *level;
      } else if (is_target_name(item)) {
        filter.set_target(item, Level::Trace);
      } else {
        return Error::of_kind(ErrorKind::InvalidInput, "the log filter item \"{}\" is not known",
                              item);
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, equals));
    auto level = parse_level(trim(item.substr(equals + 1)));
    if (!is_target_name(target) || !level) {
      return Error::of_kind(ErrorKind::InvalidInput, "the log filter item \"{}\" is not known",
                            item);
    }
    filter.set_target(target, *level);
  }
  // Most specific first, so the first covering target is the longest.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

void Filter::set_target(std::string_view target, Level level) {
  for (auto& [known, known_level] : targets_) {
    if (known == target) {
      known_level = level;
      return;
    }
  }
  targets_.emplace_back(std::string(target), level);
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& [filter_target, level] : targets_) {
    if (covers(filter_target, target)) {
      return level;
    }
  }
  return default_level_;
}

bool Filter::allows(std::string_view target, Level level) const {
  Level threshold = level_for(target);
  return threshold != Level::Off && level != Level::Off && level >= threshold;
}

Level Filter::lowest_level() const {
  Level lowest = default_level_;
  for (const auto& [target, level] : targets_) {
    lowest = std::min(lowest, level);
  }
  return lowest;
}

void init(const LogSetup& setup) {
  state().format.store(setup.format, std::memory_order_relaxed);
  Filter filter = Filter::parse(setup.default_filter).value_or(Filter());
  std::optional<Error> bad_variable;
  if (const char* text = std::getenv(setup.filter_variable.c_str()); text && *text) {
    if (auto parsed = Filter::parse(text)) {
      filter = std::move(*parsed);
    } else {
      bad_variable = std::move(parsed.error());
    }
  }
  install(std::move(filter));
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.sink = make_sink(setup.output, setup.colour);
    s.file_descriptor.store(-1);
    s.standard_descriptor.store(::fileno(setup.output == Output::StandardOutput ? stdout : stderr));
  }
  if (bad_variable && !setup.quiet_about_variable) {
    write(Level::Warn, "quorvel::log",
          fmt::format("ignoring {}: {}", setup.filter_variable, bad_variable->chain_text()));
  }
}

void set_filter(Filter filter) {
  install(std::move(filter));
}

bool enabled(std::string_view target, Level level) {
  State& s = state();
  if (level < s.lowest.load(std::memory_order_relaxed)) {
    return false;
  }
  const Filter* filter = s.filter.load(std::memory_order_acquire);
  return (filter != nullptr ? *filter : default_filter()).allows(target, level);
}

LogDescriptors log_descriptors() {
  const State& s = state();
  return LogDescriptors{.file = s.file_descriptor.load(), .standard = s.standard_descriptor.load()};
}

std::size_t format_line_start(std::span<char> out, Level level, std::string_view target,
                              std::chrono::system_clock::time_point at) {
  // The calendar by arithmetic alone: the C library's time conversions may take a lock.
  using namespace std::chrono;
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{floor<microseconds>(at - day)};
  const auto year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto day_of_month = static_cast<unsigned>(date.day());
  const auto micros = time.subseconds().count();
  const fmt::format_to_n_result<char*> written =
      state().format.load(std::memory_order_relaxed) == LineFormat::Aligned
          ? fmt::format_to_n(out.data(), out.size(),
                             "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: ", year, month,
                             day_of_month, time.hours().count(), time.minutes().count(),
                             time.seconds().count(), micros, to_string(level), target)
          : fmt::format_to_n(out.data(), out.size(),
                             "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {}: ", year, month,
                             day_of_month, time.hours().count(), time.minutes().count(),
                             time.seconds().count(), micros / 1000, to_string(level), target);
  return std::min(written.size, out.size());
}

namespace {

std::string level_text(Level level) {
  if (state().format.load(std::memory_order_relaxed) == LineFormat::Aligned) {
    return fmt::format("{:>5}", to_string(level));
  }
  return std::string(to_string(level));
}

// Whether `text` is one quoted text already, as `quoted_text` writes it: a double quote at
// each end and every quote and backslash between them escaped.
bool is_quoted_text(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    return false;
  }
  for (std::size_t at = 1; at + 1 < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
      if (at + 1 >= text.size()) {
        return false;
      }
    } else if (text[at] == '"') {
      return false;
    }
  }
  return true;
}

void send(Level level, const std::string& line) {
  std::shared_ptr<spdlog::logger> sink;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.sink) {
      s.sink = stderr_sink();
    }
    sink = s.sink;
  }
  sink->log(to_spdlog(level), line);
}

} // namespace

void write(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields) {
  if (!enabled(target, level)) {
    return;
  }
  // Messages and fields carry names, paths, hosts and reasons from peers: escaped, none of them
  // can end the line and start a forged one, and a value that could read as more than one
  // value (a space, "=" or a quote in it) is quoted, so that it cannot forge a field either.
  std::string line =
      fmt::format("{} {}: {}", level_text(level), target, escape_control_chars(message));
  for (const Field& field : fields) {
    const bool plain =
        field.value.find_first_of(" =\"'") == std::string::npos || is_quoted_text(field.value);
    line += fmt::format(" {}={}", field.name,
                        plain ? escape_control_chars(field.value) : quoted_text(field.value));
  }
  send(level, line);
}

void write_lines(Level level, std::string_view target, std::string_view message) {
  if (!enabled(target, level)) {
    return;
  }
  std::string line = fmt::format("{} {}: ", level_text(level), target);
  for (std::size_t from = 0;;) {
    const std::size_t feed = message.find('\n', from);
    line += escape_control_chars(message.substr(from, feed - from));
    if (feed == std::string_view::npos) {
      break;
    }
    line += '\n';
    from = feed + 1;
  }
  send(level, line);
}

} // namespace quorvel::base::log
