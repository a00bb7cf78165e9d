#pragma once
// The agent's requests served by the command services of this build: the one-answer requests,
// terminal shells and runs. The serving pass hands in what only it knows (the blocking pool, the
// own program, the accounts for commands, keep-awake, the accounts report); each request then
// sees the agent's own sessions, audit log, state folder, clock and Trust.

#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/dispatch/agent.h"

namespace quorvel::agent {

AgentServices command_services(CommandContext pass);

} // namespace quorvel::agent
