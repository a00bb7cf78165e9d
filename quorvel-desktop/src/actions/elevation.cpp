/*
 * Builds the argument list for running a program with root rights, and tells whether this process
 * already has them.
 */
#include "quorvel/desktop/actions/elevation.h"

#include "quorvel/sys/process_id.h"

#include <iterator>

namespace quorvel::desktop {

// For Person, "/opt/tool" with the argument "on" gives ELEVATION_PROGRAM, "/opt/tool", "on"; for
// Root the first entry is left out. Arguments stay separate entries, with no quoting added.
std::vector<std::string> elevated_command(const std::filesystem::path& program,
                                          std::vector<std::string> arguments, RunsAs runs_as) {
  std::vector<std::string> command;
  switch (runs_as) {
  case RunsAs::Root:
    break;
  case RunsAs::Person:
    command.emplace_back(ELEVATION_PROGRAM);
    break;
  }
  command.push_back(program.string());
  command.insert(command.end(), std::make_move_iterator(arguments.begin()),
                 std::make_move_iterator(arguments.end()));
  return command;
}

RunsAs this_process_runs_as() {
  return sys::runs_as_root() ? RunsAs::Root : RunsAs::Person;
}

} // namespace quorvel::desktop
