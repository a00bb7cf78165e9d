#include "quorvel/relay/command_line.h"
#include "quorvel/relay/relay_process.h"

int main(int argc, char** argv) {
  // Logging first, so that even a bad command line logs through it.
  quorvel::relay::set_up_logging();
  quorvel::relay::ParsedCommandLine parsed = quorvel::relay::parse_command_line(argc, argv);
  if (!parsed.command) {
    return parsed.exit_status;
  }
  return quorvel::relay::relay_main(*parsed.command);
}
