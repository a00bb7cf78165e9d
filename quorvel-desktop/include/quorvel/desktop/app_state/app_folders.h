#pragma once
// Where the App keeps its files: the state folder (device.key, control.toml, app.lock, logs,
// reports, updates) and the person's settings (preferences.toml, hosts.toml, ports.toml,
// terminals.toml). With `--state-dir` both are one folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

struct AppFolders {
  std::filesystem::path state;
  std::filesystem::path settings;

  friend bool operator==(const AppFolders&, const AppFolders&) = default;
};

// The network helper, beside the app's own program file.
inline constexpr std::string_view NETWORK_HELPER_PROGRAM_NAME = "quorvel_net";

// Where the app runs from, and the state folder it was given, so that it can be started
// again the same way.
struct AppLocation {
  // The running program file.
  std::filesystem::path program;
  // `--state-dir` made absolute against the current folder; none without it.
  std::optional<std::filesystem::path> state_dir;

  friend bool operator==(const AppLocation&, const AppLocation&) = default;
};

} // namespace quorvel::desktop
