/*
 * Parses the command line, then exits with the parser's status or runs the agent.
 */
#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/program/agent_main.h"

int main(int argc, char** argv) {
  quorvel::agent::ParsedCli parsed = quorvel::agent::parse_cli(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  return quorvel::agent::agent_main(*parsed.cli);
}
