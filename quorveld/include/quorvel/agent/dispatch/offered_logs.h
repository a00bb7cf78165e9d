#pragma once
// The log files that peers may read with `Logs` and empty with `ClearLogs`: a fixed list that
// the agent makes, never a path a peer names. The agent's own logs come first, then those of
// the network service and the network helper, then each person's app logs. Entries are
// candidates: a file that does not exist is still listed.

#include "quorvel/sys/log_files.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvel::agent {

struct Agent;

// Where the listed logs live.
struct LogFolders {
  // The agent's state folder.
  std::filesystem::path state;
  // The state folders of the network service and of the network helper.
  std::filesystem::path network;
  std::filesystem::path net;
  // The people's home folders, each named as its person.
  std::filesystem::path users;
};

// The folders of this machine for the agent's state folder `state`.
LogFolders machine_log_folders(const std::filesystem::path& state);

// The list in its order: "agent", "agent (older)", "agent output", "network", "net", then
// "app of <user>" and "app of <user> (older)" for each folder in `folders.users`, by name. A
// users folder that cannot be read adds nothing. Reads the disk.
std::vector<sys::LogFile> machine_log_files(const LogFolders& folders);

// The agent's offer: nothing without a state folder; only the agent's own three logs when the
// agent does not offer the other programs' logs. Reads the disk.
std::vector<sys::LogFile> list_readable_log_files(const Agent& agent);

} // namespace quorvel::agent
