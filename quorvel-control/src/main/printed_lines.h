#pragma once
// The output of the commands that print their answer as lines.

#include "quorvel/sys/terminal.h"

#include "quorvel/base/error.h"

#include <string>
#include <vector>

namespace quorvel::control {

// Writes `lines` to standard output, each ended by a newline.
inline base::Result<void> print_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return sys::write_text(sys::STANDARD_OUTPUT, text);
}

} // namespace quorvel::control
