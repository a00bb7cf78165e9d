#pragma once
// A command runner for unit tests: it records every command and answers from a script, in
// order, without starting anything.

#include "quorvel/sys/system_commands.h"

#include <deque>
#include <vector>

namespace quorvel::sys::testing {

class RecordedCommands final : public CommandRunner {
public:
  // The answer to the next command not yet answered; without one a command gets "".
  void answer(base::Result<std::string> outcome) { answers_.push_back(std::move(outcome)); }

  base::Result<std::string> run(const SystemCommand& command) override;

  const std::vector<SystemCommand>& commands() const { return commands_; }
  // The commands as their failures would name them, for comparing with literal lines.
  std::vector<std::string> command_lines() const;

private:
  std::deque<base::Result<std::string>> answers_;
  std::vector<SystemCommand> commands_;
};

} // namespace quorvel::sys::testing
