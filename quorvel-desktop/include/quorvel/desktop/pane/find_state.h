#pragma once
// What a pane's open find bar keeps between frames.

#include "quorvel/desktop/term/terminal_screen.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct FindState {
  // The text in the search box.
  std::string query;
  // Oldest line first; both ends inclusive.
  std::vector<Selection> matches;
  // The query of the last search; none before the first.
  std::optional<std::string> searched_query;
  // The terminal's output count at the last search.
  std::uint64_t searched_output = 0;
  std::chrono::steady_clock::time_point searched_at{};
  // Index into `matches`; 0 while there is none.
  std::size_t current = 0;
  // The search box takes the keyboard in the next frame.
  bool focus_request = false;
  // The search box had the keyboard at the end of the last frame.
  bool box_focused = false;
  // The search box was asked for the keyboard: once it has it, its text cursor goes after the
  // query with nothing selected.
  bool cursor_to_end = false;
};

} // namespace quorvel::desktop
