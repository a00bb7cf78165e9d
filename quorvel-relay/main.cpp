#include "quorvel/relay/command_line.h"

int main(int argc, char** argv) {
  quorvel::relay::ParsedCommandLine parsed = quorvel::relay::parse_command_line(argc, argv);
  return parsed.exit_status;
}
