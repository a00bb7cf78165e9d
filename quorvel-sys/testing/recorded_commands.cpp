/*
 * Records the commands it is given instead of running them, and answers from a queue filled
 * beforehand.
 */
#include "quorvel/sys/testing/recorded_commands.h"

namespace quorvel::sys::testing {

base::Result<std::string> RecordedCommands::run(const SystemCommand& command) {
  commands_.push_back(command);
  // Answers go out in order, one per command; with none left a command succeeds with empty output.
  if (answers_.empty()) {
    return std::string();
  }
  base::Result<std::string> outcome = std::move(answers_.front());
  answers_.pop_front();
  return outcome;
}

std::vector<std::string> RecordedCommands::command_lines() const {
  std::vector<std::string> lines;
  for (const SystemCommand& command : commands_) {
    lines.push_back(command_line_text(command));
  }
  return lines;
}

} // namespace quorvel::sys::testing
