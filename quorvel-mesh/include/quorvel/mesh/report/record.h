#pragma once
// Recording a problem report on the thread that failed: the failure's message and place, the
// thread, the program, what it was doing, a stack of the program's own frames and the last lines
// of its log, stored whole over `crash.toml` through a temporary file of its own. It waits for
// no lock, starts no process, and when the report cannot be kept it says so in one line on
// standard error and returns.

#include "quorvel/mesh/report/crash.h"

#include "quorvel/sys/stack_walk.h"

#include "quorvel/base/error.h"
#include "quorvel/base/failure.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh::report {

// The program a report is about.
struct ReportedProgram {
  // "agent", "app".
  std::string name;
  // "0.5.0-beta (build 314)" and 314.
  std::string version;
  std::uint64_t build = 0;
};

// Records `failure` as the report at `report_path` (from `crash_report_path`), with the tail of
// the log at `log_path` when there is one. The stack's distances are taken from `anchor`, the
// address of one fixed function of the program. Does nothing on a thread that renders a report's
// text, or that is recording one already.
void record(const std::filesystem::path& report_path, const ReportedProgram& program,
            const std::optional<std::filesystem::path>& log_path, const base::Failure& failure,
            std::uintptr_t anchor);

// The pieces of a report, each as `record` makes it.

// The failure's place: the file path shortened to the tree's own folders (or a library's folder
// onwards, or the file name), ":", the line, ":", the column.
std::string report_location(std::string_view file, std::uint32_t line, std::uint32_t column);

// The report's stack lines for `frames` (innermost first): the failure machinery at the top
// left out, at most 64 lines of own frames, with runs of other code counted.
std::vector<std::string> stack(std::span<const sys::StackFrame> frames, std::uintptr_t anchor);

// The report's log section from the tail's lines: the first line of each failure record kept,
// its further lines (the message and stack the report holds anyway) left out, the last 300
// lines joined by "\n".
std::string report_log_section(std::span<const std::string> lines);

// The temporary file beside `report_path` for the `n`th report of process `pid`:
// "crash.<pid>-<n>.tmp".
std::filesystem::path temporary_report_path(const std::filesystem::path& report_path,
                                            std::uint32_t pid, std::uint64_t n);

// Replaces the report at `report_path` with `crash`, written whole to `temporary_path` first
// and then renamed over it. Fails with the system's error; on failure the old report stays.
base::Result<void> store_crash_report(const std::filesystem::path& report_path,
                                      const std::filesystem::path& temporary_path,
                                      const Crash& crash);

} // namespace quorvel::mesh::report
