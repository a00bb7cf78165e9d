/*
 * Hands the parsed command to `net_main`; when parsing yields none, as after a help text, the
 * parser's status ends the process.
 */
#include "quorvel/net/command_line/net_command_line.h"
#include "quorvel/net/command_line/net_main.h"

int main(int argc, char** argv) {
  quorvel::net::ParsedCommandLine parsed = quorvel::net::parse_command_line(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  return quorvel::net::net_main(*parsed.cli);
}
