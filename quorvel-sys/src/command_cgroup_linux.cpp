#include "quorvel/sys/command_cgroup.h"

#include "quorvel/sys/state_file.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorvel::sys {

namespace fs = std::filesystem;

namespace {

// How long an ended group may take to empty before it is left behind.
constexpr int EMPTYING_TURNS = 200;
constexpr std::chrono::milliseconds EMPTYING_TURN{5};

// Where the cgroup v2 hierarchy is mounted and which of its folders it shows at the mount
// point, from /proc/self/mountinfo; none without one.
std::optional<std::pair<fs::path, std::string>> cgroup2_mount() {
  const base::Result<base::Bytes> bytes = read_file("/proc/self/mountinfo");
  std::istringstream file(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      continue;
    }
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") {
      continue;
    }
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (fields) {
      return std::pair{fs::path(mount_point), root};
    }
  }
  return std::nullopt;
}

// This process's cgroup v2 group, as /proc/self/cgroup names it ("0::/path").
std::optional<std::string> own_cgroup2_group() {
  const base::Result<base::Bytes> bytes = read_file("/proc/self/cgroup");
  std::istringstream file(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("0::")) {
      return line.substr(3);
    }
  }
  return std::nullopt;
}

bool write_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Kills the group's processes with `cgroup.kill`, or one by one on kernels without it.
void kill_group_in(const fs::path& folder) {
  if (write_file(folder / "cgroup.kill", "1")) {
    return;
  }
  const base::Result<base::Bytes> bytes = read_file(folder / "cgroup.procs");
  std::istringstream procs(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  long pid = 0;
  while (procs >> pid) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

bool remove_folder(const fs::path& folder) {
  return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

// Removes an ended group once the kernel has emptied it; false when it stays.
bool remove_when_empty(const fs::path& folder) {
  for (int turn = 0; turn < EMPTYING_TURNS; ++turn) {
    if (remove_folder(folder)) {
      return true;
    }
    std::this_thread::sleep_for(EMPTYING_TURN);
  }
  return false;
}

// The runner id in a group's folder name; none for other folders.
std::optional<pid_t> runner_of_group(std::string_view name) {
  if (!name.starts_with(COMMAND_CGROUP_PREFIX)) {
    return std::nullopt;
  }
  name.remove_prefix(COMMAND_CGROUP_PREFIX.size());
  pid_t runner = 0;
  const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), runner);
  if (failure != std::errc{} || end != name.data() + name.size() || runner <= 0) {
    return std::nullopt;
  }
  return runner;
}

} // namespace

std::optional<fs::path> command_cgroup_of(pid_t runner) {
  auto mount = cgroup2_mount();
  auto group = own_cgroup2_group();
  if (!mount || !group) {
    return std::nullopt;
  }
  // Inside a cgroup namespace the mount shows a folder of the hierarchy, not its root.
  std::string_view inside = *group;
  const std::string& root = mount->second;
  if (root != "/") {
    if (!inside.starts_with(root)) {
      return std::nullopt;
    }
    inside.remove_prefix(root.size());
  }
  while (inside.starts_with('/')) {
    inside.remove_prefix(1);
  }
  return mount->first / fs::path(inside) /
         (std::string(COMMAND_CGROUP_PREFIX) + std::to_string(runner));
}

std::optional<CommandCgroup> CommandCgroup::make() {
  auto folder = command_cgroup_of(::getpid());
  if (!folder || ::mkdir(folder->c_str(), 0755) != 0) {
    return std::nullopt;
  }
  return CommandCgroup(std::move(*folder));
}

CommandCgroup::CommandCgroup(fs::path folder)
    : folder_(std::move(folder)), procs_((folder_ / "cgroup.procs").string()) {}

CommandCgroup::CommandCgroup(CommandCgroup&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), procs_(std::exchange(other.procs_, {})) {}

CommandCgroup::~CommandCgroup() {
  if (folder_.empty()) {
    return;
  }
  kill_group_in(folder_);
  remove_when_empty(folder_);
}

void kill_command_cgroup(pid_t runner) {
  std::error_code unused;
  if (auto folder = command_cgroup_of(runner); folder && fs::exists(*folder, unused)) {
    kill_group_in(*folder);
  }
}

bool remove_command_cgroup(pid_t runner) {
  auto folder = command_cgroup_of(runner);
  return !folder || remove_folder(*folder);
}

std::size_t sweep_stale_command_cgroups() {
  auto own = command_cgroup_of(::getpid());
  if (!own) {
    return 0;
  }
  std::error_code failure;
  fs::directory_iterator entries(own->parent_path(), failure);
  if (failure) {
    return 0;
  }
  std::size_t removed = 0;
  for (const fs::directory_entry& entry : entries) {
    const auto runner = runner_of_group(entry.path().filename().string());
    // A zombie still counts as living: its parent has yet to end and remove its group.
    if (!runner || ::kill(*runner, 0) == 0 || errno != ESRCH) {
      continue;
    }
    kill_group_in(entry.path());
    if (remove_when_empty(entry.path())) {
      ++removed;
    }
  }
  return removed;
}

} // namespace quorvel::sys
