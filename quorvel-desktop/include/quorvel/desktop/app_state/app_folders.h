#pragma once
// Where the App keeps its files: the state folder (device.key, control.toml, app.lock, logs,
// reports, updates) and the person's settings (preferences.toml, hosts.toml, ports.toml,
// terminals.toml). With `--state-dir` both are one folder.

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

struct AppFolders {
  std::filesystem::path state;
  std::filesystem::path settings;

  friend bool operator==(const AppFolders&, const AppFolders&) = default;
};

// Where the app runs from, and the state folder it was given, so that it can be started
// again the same way.
struct AppLocation {
  // The running program file.
  std::filesystem::path program;
  // `--state-dir` made absolute against the current folder; none without it.
  std::optional<std::filesystem::path> state_dir;

  friend bool operator==(const AppLocation&, const AppLocation&) = default;
};

inline constexpr std::string_view LOCATING_THE_APP = "locating the app";

// The other programs of the product, looked for beside the app's own program file.
inline constexpr std::string_view AGENT_PROGRAM_NAME = "quorveld";
inline constexpr std::string_view NETWORK_HELPER_PROGRAM_NAME = "quorvel_net";
// The command-line tool is not part of this build, so looking for it finds nothing.
inline constexpr std::string_view COMMAND_LINE_TOOL_NAME = "qv";

// The running program file. Fails with the system's error in context LOCATING_THE_APP.
base::Result<std::filesystem::path> app_program_path();

// The program `name` beside the running program file, when a regular file (a link is
// followed) is there; nothing otherwise. The command-line tool is never found.
std::optional<std::filesystem::path> sibling_program_path(std::string_view name);

// The same beside `program`, for a program file that is not the running one.
std::optional<std::filesystem::path> sibling_program_of(const std::filesystem::path& program,
                                                        std::string_view name);

} // namespace quorvel::desktop
