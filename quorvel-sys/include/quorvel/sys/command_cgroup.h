#pragma once
// The cgroup of one contained command. Where this process may make cgroups in its own cgroup
// v2 group (root, or a delegated subtree), a runner puts its command into a group of its own,
// named after the runner's process id, so that whoever started the runner can end the
// command's whole tree with `cgroup.kill` however the runner died, even the processes that left
// its process group. Elsewhere there is no such group and the process group is all there is.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::sys {

// The name of a runner's group inside its starter's cgroup: this prefix and the runner's id.
inline constexpr std::string_view COMMAND_CGROUP_PREFIX = "quorvel-command-";

// Where the group of the runner `runner` lies, which a child of this process makes: beside
// this process in its cgroup v2 group. None without a cgroup v2 hierarchy.
std::optional<std::filesystem::path> command_cgroup_of(pid_t runner);

// The group of the calling runner, made on creation; ended and removed on destruction.
class CommandCgroup {
public:
  // Makes the calling process's group; none where it may not.
  static std::optional<CommandCgroup> make();
  CommandCgroup(CommandCgroup&& other) noexcept;
  CommandCgroup& operator=(CommandCgroup&&) = delete;
  CommandCgroup(const CommandCgroup&) = delete;
  CommandCgroup& operator=(const CommandCgroup&) = delete;
  ~CommandCgroup();

  // The group's `cgroup.procs`, which a new child writes "0" to before it runs the command
  // (one write, so a child between fork and exec can do it).
  const std::string& procs_file() const { return procs_; }

private:
  explicit CommandCgroup(std::filesystem::path folder);

  std::filesystem::path folder_;
  std::string procs_;
};

// Kills every process in the group of `runner`, when it has one.
void kill_command_cgroup(pid_t runner);

// Removes the group of `runner` once it is empty; false while processes are still in it. True
// when it has none.
bool remove_command_cgroup(pid_t runner);

// Ends and removes the groups beside this process whose runner no longer exists: what a
// runner killed before it could remove its group (with the agent that started it) left
// behind. Groups of runners that still live, also other processes' runners, are kept.
// Returns how many groups it removed.
std::size_t sweep_stale_command_cgroups();

} // namespace quorvel::sys
