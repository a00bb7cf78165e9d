#pragma once
// Running a program to its end and collecting what it printed.

#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// What a program printed and how it ended: its exit status, or 128 and the signal's number.
struct ProgramOutcome {
  int status = 0;
  std::string output;
  std::string errors;
};

// Runs `program` (a path, or a name looked up in PATH) with `arguments` and waits for it. Its
// output and errors each go to a file of their own, read once it ended, so that neither can
// fill up while the other is waited on; its standard input reads `input` and then ends. It has
// no other descriptor. Fails with the system's error when it cannot be started. Blocks.
base::Result<ProgramOutcome> run_program(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments,
                                         std::string_view input = {});

} // namespace quorvel::sys
