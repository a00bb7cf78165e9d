#pragma once
// Where each program keeps its state, and how its folders are made.
//
// A program's folder is `Quorvel/<program>` under the user's data folder (`$XDG_DATA_HOME`,
// else `~/.local/share`). The agent running as a service and the network services have folders
// of their own under `/var/lib` (`quorveld`, `quorvel-network`, `quorvel-net`,
// `quorvel-helper`), the places that the agent keeps peers' file requests away from; other
// programs run as services use `/var/lib/Quorvel/<program>`. `--state-dir` or the program's
// environment variable
// (`QUORVEL_DESKTOP_DIR`, `QUORVEL_AGENT_DIR`, `QUORVEL_CONTROL_DIR`, `QUORVEL_RELAY_DIR`)
// override it.

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::sys {

enum class Program { Desktop, Agent, Control, Relay, Network, Net, Helper };

// Whether the program runs for a person or as a system service.
enum class RunMode { User, Service };

// The folder name under `Quorvel` ("desktop", "agent", ...).
std::string_view state_folder_name(Program program);
// The user's data folder: `$XDG_DATA_HOME`, else `~/.local/share`; nothing when neither
// variable is set.
std::optional<std::filesystem::path> user_data_folder();
// The user's settings folder: `$XDG_CONFIG_HOME`, else `~/.config`; nothing when neither
// variable is set.
std::optional<std::filesystem::path> user_config_folder();
// The folder of the program run as a system service, for the programs that have one of their
// own (see above); nothing for the others.
std::optional<std::filesystem::path> service_folder(Program program);
// The overriding environment variable, or empty for programs without one.
std::string_view state_folder_variable(Program program);

// Works out the folder without touching the disk: the flag, else the variable, else the
// default. Fails with kind NotFound when a user folder is needed and neither
// `$XDG_DATA_HOME` nor `$HOME` is set.
base::Result<std::filesystem::path>
find_state_folder(Program program, RunMode mode, const std::optional<std::filesystem::path>& flag);

// Creates `folder` and its missing parents; `folder` itself gets mode 0700 and, if it
// existed with wider rights, is narrowed to 0700. Fails with the system's error kind.
base::Result<void> create_private_folder(const std::filesystem::path& folder);

} // namespace quorvel::sys
