#pragma once
// preferences.toml in the app's settings folder, read once at start and written whole after
// every change, and beside it whether the app starts when the person signs in (the desktop's
// autostart entry, not the file).
//
//     keep_running = true
//     keep_running_chosen = false
//     notify = false
//     private_network = "..."       a control plane's id (left out: none)
//     text_size = 100
//
//     [website]                     the console website last accepted (left out: none)
//     control = "..."
//     address = "..."
//
//     [activity_cleared]            per network: what the Activity page cleared
//     <control plane id> = 1234
//
// A file that does not read gives the defaults. It is kept as preferences.toml.damaged before
// the next write replaces it, so that the values it still holds are not lost for good.

#include "quorvel/desktop/preferences/prefs.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PREFERENCES_FILE = "preferences.toml";
inline constexpr std::string_view DAMAGED_PREFERENCES_FILE = "preferences.toml.damaged";
inline constexpr std::string_view SETTINGS_NOT_SAVED = "Could not save your settings";
inline constexpr std::string_view SIGN_IN_START_NOT_CHANGED =
    "Could not change what starts when you sign in";
inline constexpr std::string_view OWN_PROGRAM_NOT_FOUND =
    "Quorvel could not find its own program file";
inline constexpr std::string_view SETTINGS_RESET = "Settings are back to their defaults";
// The autostart entry's file, without ".desktop".
inline constexpr std::string_view AUTOSTART_NAME = "quorvel";

// What the app was started as: its own program, and the `--state-dir` given, if any.
struct LaunchInfo {
  std::filesystem::path program;
  std::optional<std::filesystem::path> state_folder;
};

// What starts the app, hidden, at sign-in: the program, `--state-dir FOLDER` when one was
// given, then `--hidden`.
std::vector<std::string> sign_in_command(const LaunchInfo& launch);

// Whether the autostart entry is on for exactly this launch's command.
bool start_at_sign_in_enabled(const LaunchInfo& launch);

// Fails (kind InvalidData) on TOML that does not parse (a key twice among its faults), a known
// key of the wrong type, a `text_size` outside 0-65535, a mark below 0, or a `website` without
// `control` or `address`. Unknown keys are skipped.
base::Result<Prefs> parse_preferences_toml(std::string_view text);

// The file's text: the plain keys in the order above, then the tables.
std::string preferences_toml(const Prefs& prefs);

struct PreferencesStore {
  std::filesystem::path folder;
  // None when the app could not find its own program file.
  std::optional<LaunchInfo> launch;
  Prefs prefs;
  // As last read back from the autostart entry.
  bool start_at_sign_in = false;
  // Kept by the per-frame logic.
  bool tray_available = false;
};

// Never fails: a missing or unreadable file gives the defaults.
PreferencesStore read_preferences_file(const std::filesystem::path& folder,
                                       std::optional<LaunchInfo> launch);

// Replaces the file through preferences.toml.tmp; fails with the path that could not be made
// or written. A file there that does not read is first kept aside (a
// failure to do so is logged, and the write goes on).
base::Result<void> write_preferences_file(const Prefs& prefs, const std::filesystem::path& folder);

// The setters keep the change in memory whatever the write gives; their failures are under
// `SETTINGS_NOT_SAVED` (the file) or `SIGN_IN_START_NOT_CHANGED` (the autostart entry).

// Writes only when the pair differs from the one held.
base::Result<void> set_website_link(PreferencesStore& store, std::string control,
                                    std::string address);
// Writes only when the choice differs from the one held.
base::Result<void> save_private_network_choice(PreferencesStore& store,
                                               std::optional<std::string> control);
// Puts the mark, or with none removes the network's entry; writes every time.
base::Result<void> set_activity_cleared(PreferencesStore& store, const std::string& control,
                                        std::optional<std::uint64_t> mark);
// Everything back to its default but `private_network` and `website`, written; then starting at
// sign-in off when it was on.
base::Result<void> reset_preferences(PreferencesStore& store);
// Switches the autostart entry and reads its state back into `start_at_sign_in`.
base::Result<void> set_start_at_sign_in(PreferencesStore& store, bool on);

} // namespace quorvel::desktop
