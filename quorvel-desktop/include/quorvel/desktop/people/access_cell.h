#pragma once
// One cell of the effective access view: what a rule lets somebody do in words, how many
// machines it reaches, and the button that shows or hides the list of those machines. Drawn
// every frame from the values the view holds; window thread only.

#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view SHOW_REACHED = "Show";
inline constexpr std::string_view HIDE_REACHED = "Hide";

struct AccessCell {
  proto::PortRanges ports;
  proto::Permissions allow;
  // The cell has a list of machines it can show.
  bool can_list = false;
  std::size_t reached = 0;
  std::size_t machines = 0;
  // Leaves out the line for a rule that reaches one machine.
  bool hide_one = false;
  std::string_view singular;
  std::string_view plural;
  bool list_shown = false;
};

// "1 {singular}" (empty with `hide_one`), "all {n} {plural}" when it reaches every machine,
// else "{n} {plural}".
std::string reached_machines_text(const AccessCell& cell);

// The rule's sentence (`describe_rule_rights`) in semibold, MUTED when the cell can list its
// machines, else TEXT; under it `reached_machines_text` in MUTED; then, when it can list them,
// "Hide" while they are shown, else "Show". True when that button was pressed: the caller
// toggles the list.
bool show_access_cell(const AccessCell& cell);

} // namespace quorvel::desktop
