#pragma once
// A command line written as the words after the program's name, parsed as the program does.

#include "quorvel/control/main/command_line.h"

#include "quorvel/base/overloaded.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvel::control::testing {

inline ParsedCommandLine parse_words(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"quorvel-control"};
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The parsed `command` as its group's runner takes it; one of another group fails the test.
template <class Group> Group command_of_group(const Command& command) {
  return std::visit(
      [](const auto& parsed) -> Group {
        if constexpr (base::AlternativeOf<decltype(parsed), Group>) {
          return parsed;
        } else {
          ADD_FAILURE() << "a command of another group";
          return Group{};
        }
      },
      command);
}

} // namespace quorvel::control::testing
