#pragma once
// `quorveld audit`: checks the machine's audit log with `--verify`, or prints its newest
// records, one a line:
//
//         12  2026-12-18 19:20:08Z  3f2a9c01d4e5  shell started: bash [01234567] -> ok
//
// the `seq` right-aligned in 6 columns, the UTC time, the peer's first 6 bytes in hexadecimal
// (or "-") in 12 columns and the event's text, each separated by two spaces.

#include "quorvel/agent/command_line/command_line.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::agent {

// Printed for a state folder without a log; "{}" is the log's path.
inline constexpr std::string_view NO_AUDIT_LOG_YET = "no audit log yet ({})";
// The verdicts of `--verify`.
inline constexpr std::string_view AUDIT_CHAIN_INTACT = "{} records, chain intact ({})";
inline constexpr std::string_view AUDIT_LINES_HAVE_PROBLEMS = "{} of {} lines have problems";
inline constexpr std::string_view AUDIT_UNREADABLE_LINE = "     ?  (unreadable line: {})";

// Runs the command on the log of `state_folder`, handing each printed line (without its line
// feed) to `print`. `tail` is how many of the newest lines are printed, 0 for all. `--verify` needs
// the folder's `device.key` and never makes one. Fails with AUDIT_LINES_HAVE_PROBLEMS when the
// check found anything, and with the system's error under "reading <path>" when the log cannot be
// read.
base::Result<void> run_audit_command(const std::filesystem::path& state_folder,
                                     const AuditCommand& command,
                                     const std::function<void(std::string_view)>& print);

// One good record as the listing prints it, without line feed.
std::string audit_listing_line(const proto::AuditRecord& record);

} // namespace quorvel::agent
