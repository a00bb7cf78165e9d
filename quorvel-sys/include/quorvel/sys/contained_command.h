#pragma once
// Running one command so that nothing it starts outlives it: the agent's hidden runners call
// this in a process of their own. The runner leads its own session and process group, adopts
// the orphans of the command's tree (a child subreaper), dies with the agent (a parent-death
// signal), and once the command has ended kills what is left of its group and of its adopted
// orphans and reaps them all.

#include "quorvel/sys/child_process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {

struct ContainedRun {
  // How the command ended; none when it could not be started.
  std::optional<ExitStatus> status;
  // Why it could not be started: the system's text.
  std::optional<std::string> start_failure;
};

// The account a contained command runs as, when not the runner's own.
struct ChildIdentity {
  std::string user;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The folder when the command names none.
  std::string home;
  // The command's whole environment, "NAME=value" each.
  std::vector<std::string> environment;
};

// Starts `words` (the program, looked up in PATH, and its arguments) in `cwd` (else the
// identity's home, else the current folder), with the runner's standard streams, as
// `identity` with its groups and environment when one is given, waits for it and cleans up.
// Blocks; meant for a process of its own, never for the agent itself.
ContainedRun run_contained_command(const std::vector<std::string>& words,
                                   const std::optional<std::string>& cwd,
                                   const std::optional<ChildIdentity>& identity = std::nullopt);

// Kills every process of the caller's process group but the caller, then every child that
// the caller adopted, and reaps them until it has no child left.
void end_leftover_processes();

} // namespace quorvel::sys
