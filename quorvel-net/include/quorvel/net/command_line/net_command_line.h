#pragma once
// The command line of `quorvel_net`: the top-level `--state-dir` and the subcommand `run`,
// which serves the network pipe.

#include "quorvel/net/server/net_server.h"

#include <optional>

namespace quorvel::net {

struct RunCommand {
  NetServerOptions server;
  // Also write the log to `net.log` in the state folder.
  bool log_file = false;
  // Started by the service manager, which hears when the server is ready and stopping.
  bool service = false;
};

// A parsed command line, or the status to end with: 0 after help (printed on standard
// output), 2 after a usage error (the parser's message on standard error).
struct ParsedCommandLine {
  std::optional<RunCommand> command;
  int exit_status = 0;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

} // namespace quorvel::net
