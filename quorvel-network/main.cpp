/*
 * Hands the parsed command line to `network_main`, or exits with the parser's status when there is
 * none.
 */
#include "quorvel/network/command_line/network_command_line.h"
#include "quorvel/network/run/service_run.h"

int main(int argc, char** argv) {
  quorvel::network::ParsedCommandLine parsed = quorvel::network::parse_command_line(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  return quorvel::network::network_main(*parsed.cli);
}
