#pragma once
// A problem report: what a program left behind when it failed unexpectedly, one `Crash` in
// `<state>/reports/crash.toml`. The file holds the values as recorded; names and addresses are
// taken out only when the report becomes text for a person (scrub/report_text.h).
//
//     program = "agent"
//     version = "0.5.0-beta (build 314)"
//     build = 314
//     ...
//     stack = ["quorvel::mesh::... +0x1a", "… 3 frames of other code"]
//     log = "2026-12-28T07:00:00.000Z INFO ..."

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh::report {

// One problem report. The order of the fields is the order of the keys in the file.
struct Crash {
  // Which program failed: "agent", "app".
  std::string program;
  // Its full version text, "0.5.0-beta (build 314)", and the build number alone.
  std::string version;
  std::uint64_t build = 0;
  // "linux", and the system's own version line (empty when not known yet).
  std::string os;
  std::string os_version;
  // "x86_64".
  std::string arch;
  // The graphics description and what the program was doing; absent when none was recorded.
  std::optional<std::string> gpu;
  std::optional<std::string> doing;
  // The failing thread's name.
  std::string thread;
  // When it failed, in whole seconds since 1970-01-01 00:00 UTC.
  std::uint64_t at = 0;
  std::string message;
  // "./quorvel-mesh/src/report/record.cpp:40:7".
  std::string location;
  // One line per own frame or run of other frames.
  std::vector<std::string> stack;
  // The last lines of the program's log, joined by "\n".
  std::string log;

  friend bool operator==(const Crash&, const Crash&) = default;
};

// Keeps only ASCII letters, ASCII digits and the characters " ._-:+<>()[]/,'#&*", at most 300
// of them: for the report's short fields (thread, frame names, the system's version line).
std::string clean_report_field(std::string_view text);

// `<state folder>/reports/crash.toml`. Starts the probe of the system's version line once per
// process, on a thread "os-version" of its own that is never joined.
std::filesystem::path crash_report_path(const std::filesystem::path& state_folder);

// The report of `<state folder>/reports/crash.toml`; none when the file is missing or cannot be
// read, is not TOML, lacks a key other than `gpu` and `doing`, repeats a key or holds a value of
// the wrong type. Unknown keys are ignored; the file is left as it is.
std::optional<Crash> read_crash_report(const std::filesystem::path& state_folder);
// The same for the file's text.
std::optional<Crash> parse_crash_report(std::string_view text);

// `crash` as the file's TOML text, its keys in the order of the fields; an absent `gpu` or
// `doing` has no key. Texts are basic strings with every control character escaped; bytes that
// are not UTF-8 are written as U+FFFD, so the file always reads back.
std::string crash_report_text(const Crash& crash);

// Removes `<state folder>/reports/crash.toml` unless it holds a report other than `crash` (one
// that no longer reads goes too), so that a report of a newer failure written meanwhile stays for
// the next start. Errors are ignored.
void forget_crash_report(const std::filesystem::path& state_folder, const Crash& crash);

// The name proposed for a saved report: "quorvel-problem-report-", the failure's date in UTC as
// YYYY-MM-DD, ".txt".
std::string report_file_name(const Crash& crash);

} // namespace quorvel::mesh::report
