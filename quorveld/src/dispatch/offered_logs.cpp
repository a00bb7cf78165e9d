#include "quorvel/agent/dispatch/offered_logs.h"

#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/sys/known_folders.h"
#include "quorvel/sys/state_folder.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t AGENT_OWN_LOGS = 3;

fs::path service_folder_of(sys::Program program) {
  return sys::service_folder(program).value_or(fs::path());
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) {
    return names;
  }
  for (const fs::directory_entry& entry : entries) {
    std::error_code kind_code;
    if (entry.is_directory(kind_code) && !entry.is_symlink(kind_code)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::ranges::sort(names);
  return names;
}

} // namespace

LogFolders machine_log_folders(const fs::path& state) {
  return LogFolders{state, service_folder_of(sys::Program::Network),
                    service_folder_of(sys::Program::Net), sys::users_folder()};
}

std::vector<sys::LogFile> machine_log_files(const LogFolders& folders) {
  const fs::path own = folders.state / "logs";
  std::vector<sys::LogFile> files{
      {"agent", own / "agent.log"},
      {"agent (older)", own / "agent.old.log"},
      {"agent output", own / "output.log"},
      {"network", folders.network / "logs" / "network.log"},
      {"net", folders.net / "logs" / "net.log"},
  };
  const fs::path app_logs = fs::path(".local") / "share" / "Quorvel" /
                            sys::state_folder_name(sys::Program::Desktop) / "logs";
  for (const std::string& user : folder_names(folders.users)) {
    const fs::path logs = folders.users / user / app_logs;
    files.push_back({"app of " + user, logs / "app.log"});
    files.push_back({"app of " + user + " (older)", logs / "app.old.log"});
  }
  return files;
}

std::vector<sys::LogFile> list_readable_log_files(const Agent& agent) {
  if (!agent.state_dir) {
    return {};
  }
  std::vector<sys::LogFile> files = machine_log_files(machine_log_folders(*agent.state_dir));
  if (!agent.other_logs) {
    files.resize(AGENT_OWN_LOGS);
  }
  return files;
}

} // namespace quorvel::agent
