#pragma once
// A command line written as the words after the program's name, parsed as the program does.

#include "quorvel/control/main/command_line.h"

#include <string>
#include <vector>

namespace quorvel::control::testing {

inline ParsedCommandLine parse_words(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"quorvel-control"};
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

} // namespace quorvel::control::testing
