#pragma once
// Where the agent keeps its state, and how that folder is kept to the agent's own account.
//
// A per-user agent keeps it in `Quorvel/agent` under the user's data folder; the agent run as
// a service in its own folder under `/var/lib`. Before the agent uses a folder its guard
// (sys/folder_guard.h) makes sure that only the agent's account owns and can reach it: the
// service's folder is replaced when it is not safe, any other folder is only created when it
// is missing and must then be safe.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view AGENT_FOLDER_NAME = "agent";
inline constexpr std::string_view NO_LOCAL_DATA_FOLDER = "no local data directory on this platform";
// Added to every failure of the guard.
inline constexpr std::string_view MACHINE_AGENT_NEEDS_ROOT =
    " (the machine-wide agent needs to run as root)";
// Printed before each line the guard reports.
inline constexpr std::string_view WARNING_PREFIX = "warning: ";

// `Quorvel/<name>` under the user's data folder; not created. Fails with
// `NO_LOCAL_DATA_FOLDER` (kind NotFound) when the user has no data folder.
base::Result<std::filesystem::path> local_state_folder(std::string_view name);

// The state folder of the agent run as a service.
std::filesystem::path machine_state_folder();

// Whether `folder` is the service's folder, compared as paths.
bool is_machine_state_folder(const std::filesystem::path& folder);

// Checks, changing nothing, that `folder` exists and is safe.
base::Result<void> check_state_folder_access(const std::filesystem::path& folder);

// Makes `folder` ready: the service's folder (`is_machine_state_folder`) is moved aside and
// made afresh when it is not safe; any other folder is created when missing. Gives the lines
// that say what was moved aside, for the caller to print after `WARNING_PREFIX`. Every failure
// ends in `MACHINE_AGENT_NEEDS_ROOT`.
base::Result<std::vector<std::string>> prepare_state_folder(const std::filesystem::path& folder);

// Creates `path` as a new file (failing when one is there: kind AlreadyExists), writes
// `content` and flushes it to the disk. A partly written file stays for the caller to remove.
base::Result<void> write_file_and_flush(const std::filesystem::path& path, base::ByteView content);

} // namespace quorvel::agent
