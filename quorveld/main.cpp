#include "quorvel/agent/agent_main.h"
#include "quorvel/agent/command_line.h"

int main(int argc, char** argv) {
  quorvel::agent::ParsedCli parsed = quorvel::agent::parse_cli(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  return quorvel::agent::agent_main(*parsed.cli);
}
