/*
 * Turns a Crash into a TOML document and back, and looks after the stored copy at
 * reports/crash.toml under the state folder. crash_report_text and parse_crash_report mirror each
 * other, so a key added, renamed or retyped on one side needs the same change on the other.
 * read_crash_report checks the file's size before it reads and parses, and forget_crash_report
 * goes through it to compare the stored report with the one passed in. Asking for the path through
 * crash_report_path also starts, once per process, the background probe for the system version.
 */
#include "quorvel/mesh/report/crash.h"

#include "quorvel/mesh/report/report_context.h"

#include "quorvel/sys/thread_name.h"

#include "quorvel/base/code_points.h"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace quorvel::mesh::report {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_FIELD_CHARACTERS = 300;
constexpr std::string_view FIELD_PUNCTUATION = " ._-:+<>()[]/,'#&*";
// A report is a few hundred lines; a larger file is no report of ours.
constexpr std::uintmax_t MAX_REPORT_BYTES = 8 * 1024 * 1024;

// Writes `text` as a quoted TOML string, one code point at a time. The loop has no increment
// because next_code_point moves `at` forward.
void append_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = base::next_code_point(text, at);
    switch (c) {
    case U'"':
      out += "\\\"";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    default:
      if (base::is_control(c)) {
        out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
      } else {
        base::append_code_point(out, c);
      }
    }
  }
  out += '"';
}

// The key goes out bare, so it may hold only ASCII letters, digits, underscores and dashes.
void append_key(std::string& out, std::string_view key, std::string_view text) {
  out += key;
  out += " = ";
  append_basic_string(out, text);
  out += '\n';
}

// A missing key and a value of another type both give nullopt; a caller that must tell them apart
// asks table.contains first, as the parser does for `gpu`.
std::optional<std::string> text_of(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_string()) {
    return std::nullopt;
  }
  return node->as_string()->get();
}

// TOML integers are signed, so negatives are refused before the cast: -1 would otherwise turn into
// the largest 64-bit count.
std::optional<std::uint64_t> count_of(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_integer() || node->as_integer()->get() < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(node->as_integer()->get());
}

} // namespace

// Drops each character outside the allowed ASCII set instead of replacing it, so "a=b\tc" becomes
// "abc". Every byte of a multi-byte character is dropped too. The limit counts characters kept,
// not characters read.
std::string clean_report_field(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == MAX_FIELD_CHARACTERS) {
      break;
    }
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter_or_digit || FIELD_PUNCTUATION.find(c) != std::string_view::npos) {
      out += c;
    }
  }
  return out;
}

fs::path crash_report_path(const fs::path& state_folder) {
  static std::once_flag probe_started;
  std::call_once(probe_started, [] {
    // call_once leaves its flag unset when the callable throws. Catching in here lets a failed
    // thread start count as done, so the caller sees no exception and later calls do not try
    // again.
    try {
      std::thread([] {
        sys::name_current_thread("os-version");
        fill_os_version();
      }).detach();
    } catch (const std::system_error&) {
      // Without the thread the version line stays empty.
    }
  });
  return state_folder / "reports" / "crash.toml";
}

// `gpu` and `doing` are left out when unset, which the parser reads back as unset. No table header
// is ever written, so each key stays in the root table where the parser looks for it.
std::string crash_report_text(const Crash& crash) {
  std::string out;
  append_key(out, "program", crash.program);
  append_key(out, "version", crash.version);
  out += fmt::format("build = {}\n", crash.build);
  append_key(out, "os", crash.os);
  append_key(out, "os_version", crash.os_version);
  append_key(out, "arch", crash.arch);
  if (crash.gpu) {
    append_key(out, "gpu", *crash.gpu);
  }
  if (crash.doing) {
    append_key(out, "doing", *crash.doing);
  }
  append_key(out, "thread", crash.thread);
  out += fmt::format("at = {}\n", crash.at);
  append_key(out, "message", crash.message);
  append_key(out, "location", crash.location);
  out += "stack = [";
  for (std::size_t i = 0; i < crash.stack.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    append_basic_string(out, crash.stack[i]);
  }
  // TOML accepts a comma after the last element. Two frames end as `"a",` and `"b",` on lines of
  // their own before the bracket, while no frames give `stack = []`.
  out += crash.stack.empty() ? "]\n" : ",\n]\n";
  append_key(out, "log", crash.log);
  return out;
}

// All or nothing: a required key that is missing or of the wrong type refuses the whole report, so
// a caller never gets a half-filled Crash.
std::optional<Crash> parse_crash_report(std::string_view text) {
  // toml++ refuses a key that a document holds twice.
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  Crash crash;
  auto program = text_of(table, "program");
  auto version = text_of(table, "version");
  auto build = count_of(table, "build");
  auto os = text_of(table, "os");
  auto os_version = text_of(table, "os_version");
  auto arch = text_of(table, "arch");
  auto thread = text_of(table, "thread");
  auto at = count_of(table, "at");
  auto message = text_of(table, "message");
  auto location = text_of(table, "location");
  auto log = text_of(table, "log");
  // Null for an absent key as well as for another type; an empty array is present and therefore
  // accepted.
  const toml::array* stack = table.get_as<toml::array>("stack");
  if (!program || !version || !build || !os || !os_version || !arch || !thread || !at || !message ||
      !location || !log || stack == nullptr) {
    return std::nullopt;
  }
  for (const toml::node& line : *stack) {
    if (!line.is_string()) {
      return std::nullopt;
    }
    crash.stack.push_back(line.as_string()->get());
  }
  // `gpu` and `doing` may be absent, but not of another type.
  if (table.contains("gpu")) {
    crash.gpu = text_of(table, "gpu");
    if (!crash.gpu) {
      return std::nullopt;
    }
  }
  if (table.contains("doing")) {
    crash.doing = text_of(table, "doing");
    if (!crash.doing) {
      return std::nullopt;
    }
  }
  crash.program = std::move(*program);
  crash.version = std::move(*version);
  crash.build = *build;
  crash.os = std::move(*os);
  crash.os_version = std::move(*os_version);
  crash.arch = std::move(*arch);
  crash.thread = std::move(*thread);
  crash.at = *at;
  crash.message = std::move(*message);
  crash.location = std::move(*location);
  crash.log = std::move(*log);
  return crash;
}

std::optional<Crash> read_crash_report(const fs::path& state_folder) {
  const fs::path path = state_folder / "reports" / "crash.toml";
  std::error_code code;
  // The overload with an error code reports a missing file without throwing, which makes "no
  // report stored" the ordinary nullopt.
  const std::uintmax_t size = fs::file_size(path, code);
  if (code || size > MAX_REPORT_BYTES) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (!file.good() && !file.eof()) {
    return std::nullopt;
  }
  // An empty file parses as an empty table and is then refused for its missing keys.
  return parse_crash_report(text.str());
}

void forget_crash_report(const fs::path& state_folder, const Crash& crash) {
  // Only a report that reads and differs belongs to a newer failure; one that no longer reads
  // goes with the one shown.
  if (const std::optional<Crash> stored = read_crash_report(state_folder);
      stored && *stored != crash) {
    return;
  }
  // remove does not treat a file that is already gone as an error, and any other failure is
  // dropped here.
  std::error_code ignored;
  fs::remove(state_folder / "reports" / "crash.toml", ignored);
}

// Names the file after the UTC day of the failure. Flooring cuts the time of day: 86399 still
// gives 1970-01-01, 86400 gives 1970-01-02. The clamp below also keeps the signed cast in range
// and the year at four digits.
std::string report_file_name(const Crash& crash) {
  // A time past the year 9999, which only a damaged file holds, is read as the last second.
  const std::uint64_t at = std::min<std::uint64_t>(crash.at, 253402300799);
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(at))));
  const std::chrono::year_month_day date(day);
  return fmt::format("quorvel-problem-report-{:04}-{:02}-{:02}.txt", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

} // namespace quorvel::mesh::report
