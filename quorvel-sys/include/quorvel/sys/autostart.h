#pragma once
// Starting a program when the person signs in to the desktop: an XDG autostart entry,
// `$XDG_CONFIG_HOME/autostart/<name>.desktop` (else `~/.config/autostart/`).
//
//     [Desktop Entry]
//     Type=Application
//     Name=Quorvel
//     Exec="/usr/bin/quorvel" "--hidden"
//
// The entry counts as on when the file is there, its Exec is exactly the command asked about,
// and the desktop's own start-up settings have not switched it off (`Hidden=true` or
// `X-GNOME-Autostart-enabled=false`).

#include "quorvel/base/error.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view AUTOSTART_NOT_REMOVED =
    "the autostart entry could not be removed";

struct AutostartEntry {
  // The file's name without ".desktop".
  std::string file_name;
  // What the desktop lists it as.
  std::string name;
  // The program and its arguments.
  std::vector<std::string> command;
};

// The Exec value of `words`: each word in double quotes with `"`, `` ` ``, `$` and `\` behind a
// backslash and `%` doubled, the words joined by spaces; then, as every string value of a
// desktop entry, each backslash written twice.
std::string autostart_exec_value(std::span<const std::string> words);

// `$XDG_CONFIG_HOME/autostart`, else `$HOME/.config/autostart`, else the account's home's.
base::Result<std::filesystem::path> autostart_folder();

// Whether the entry is on; false when the folder or the file cannot be read.
bool autostart_entry_enabled(const AutostartEntry& entry);

// Writes the entry whole (temporary file, rename), creating the folder.
base::Result<void> enable_autostart_entry(const AutostartEntry& entry);

// Deletes the entry. Succeeds when there is none; fails with `AUTOSTART_NOT_REMOVED` when it
// can still be read afterwards.
base::Result<void> disable_autostart_entry(std::string_view file_name);

} // namespace quorvel::sys
