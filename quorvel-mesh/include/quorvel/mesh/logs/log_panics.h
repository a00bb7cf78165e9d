#pragma once
// The failure hook of a program: every unexpected failure (a failed bug check, an exception
// that escapes a task or a blocking step, an uncaught exception that ends the program, a fatal
// signal) is logged as an ERROR event "the program failed: " with the stack, recorded as a
// problem report for the next start, and handed on to what handled it before.

#include "quorvel/mesh/report/record.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::mesh::logs {

// The log target of the failure event.
inline constexpr std::string_view FAILURE_LOG_TARGET = "quorvel_mesh::logs";

// Installs the hook for the rest of the process, keeping the handlers it replaces (base's
// failure hook, the terminate handler, the fatal signals' actions) to call after it. Called once,
// by the main thread, after the log is set up. Without `report_path` failures are logged and
// handed on but not recorded; without `log_path` a report has no log section.
void log_panics(std::optional<std::filesystem::path> report_path, report::ReportedProgram program,
                std::optional<std::filesystem::path> log_path);

} // namespace quorvel::mesh::logs
