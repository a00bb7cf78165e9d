#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/control_main.h"

int main(int argc, char** argv) {
  // Logging first, so that even a bad command line logs through it.
  quorvel::control::set_up_logging();
  quorvel::control::ParsedCommandLine parsed = quorvel::control::parse_command_line(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  return quorvel::control::control_main(*parsed.cli);
}
