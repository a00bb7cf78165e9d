#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/control_main.h"

#include "quorvel/sys/memory_arenas.h"

int main(int argc, char** argv) {
  // Thousands of connections are made, served and freed across the program's threads (its loop,
  // its pool, the store's); with an arena per thread each arena keeps the free room of the
  // connections it once held, about two fifths of the heap again in all. Two arenas reuse it.
  quorvel::sys::limit_memory_arenas(2);
  // Logging first, so that even a bad command line logs through it.
  quorvel::control::set_up_logging();
  quorvel::control::ParsedCommandLine parsed = quorvel::control::parse_command_line(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  return quorvel::control::control_main(*parsed.cli);
}
