#pragma once
// Where the app keeps what it knows, and where it and the programs beside it are.
//
// The state (the device key, the membership, the signed rules, `app.lock`, `logs/`,
// `reports/`, `updates/`) lives in `$XDG_DATA_HOME/Quorvel/desktop` (else
// `~/.local/share/Quorvel/desktop`); the person's settings (preferences, saved hosts, ports,
// terminals) in `$XDG_CONFIG_HOME/Quorvel/desktop` (else `~/.config/Quorvel/desktop`). Given
// `--state-dir` or `QUORVEL_DESKTOP_DIR`, both are that one folder, used as given (a relative
// path stays relative to the current folder). Nothing is created here: the device key's
// creation makes the state folder, the log set-up `logs/`.

#include "quorvel/desktop/app_state/app_folders.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view NO_LOCAL_DATA_DIRECTORY =
    "no local data directory on this platform";
inline constexpr std::string_view EMPTY_PATH_NOT_ABSOLUTE = "cannot make an empty path absolute";
inline constexpr std::string_view APP_LOCK_FILE = "app.lock";

// `<user data folder>/Quorvel/<sub>`. Fails with NO_LOCAL_DATA_DIRECTORY (kind NotFound) when
// neither `$XDG_DATA_HOME` nor `$HOME` is set.
base::Result<std::filesystem::path> local_data_dir(std::string_view sub);

// The folders of this start: both `state_dir` when given, else the standard ones above.
// Fails with NO_LOCAL_DATA_DIRECTORY when there is no user data or settings folder.
base::Result<AppFolders> find_app_folders(const std::optional<std::filesystem::path>& state_dir);

// Fails with the system's error in context LOCATING_THE_APP when the running program cannot
// be found, with EMPTY_PATH_NOT_ABSOLUTE for an empty `state_dir`. The folder need not exist.
base::Result<AppLocation> locate_app(const std::optional<std::filesystem::path>& state_dir);

} // namespace quorvel::desktop
