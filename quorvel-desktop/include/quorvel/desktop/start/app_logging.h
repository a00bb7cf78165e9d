#pragma once
// Where the app's log events go: `<state>/logs/app.log` (moved aside to `app.old.log` past
// 4 MiB) and standard error, filtered by `SPDLOG_LEVEL` or, when that is unset or does not
// read, by the app's default filter. Standard error is coloured unless `NO_COLOR` is set to
// something; the file never is. The failure hook that records problem reports goes in at the
// same time.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view APP_LOG_NAME = "app";
inline constexpr std::string_view APP_REPORTED_PROGRAM = "app";
// The GLFW error callback logs under `glfw`, the renderer under `opengl`.
inline constexpr std::string_view APP_DEFAULT_LOG_FILTER =
    "error,quorvel=info,quorvel_mesh=warn,glfw=warn,opengl=warn";
// "{}" are the log's path and the error with its causes.
inline constexpr std::string_view CANNOT_WRITE_APP_LOG = "note: cannot write the log {}: {}";

// Sets up the log once per process. With `state_folder`, events go to
// `<state_folder>/logs/<name>.log` and, when `also_standard_error`, to standard error too;
// a log file that cannot be opened is noted on standard error (CANNOT_WRITE_APP_LOG) and
// events then go to standard error alone. Without it, only to standard error. Then installs
// the failure hook, which records a report at `<state_folder>/reports/crash.toml` when there is
// a state folder. Gives the log file's path when the file is in use.
std::optional<std::filesystem::path>
init_logging(const std::optional<std::filesystem::path>& state_folder, std::string_view name,
             std::string_view default_filter, bool also_standard_error);

} // namespace quorvel::desktop
