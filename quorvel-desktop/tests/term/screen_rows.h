#pragma once

#include "quorvel/desktop/term/terminal_screen.h"

#include <string>
#include <vector>

namespace quorvel::desktop::testing {

// The text of the screen's visible rows, without the blank rows at the bottom, which say
// nothing.
inline std::vector<std::string> screen_rows(const TerminalScreen& screen) {
  std::vector<std::string> rows;
  for (const auto& row : screen.visible_rows_text(0, screen.cols())) {
    rows.push_back(row.text);
  }
  while (!rows.empty() && rows.back().empty()) {
    rows.pop_back();
  }
  return rows;
}

} // namespace quorvel::desktop::testing
