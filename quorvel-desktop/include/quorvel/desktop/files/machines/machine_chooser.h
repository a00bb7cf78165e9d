#pragma once
// What the Files page shows while no machine is chosen: its header, the transfers panel, and
// the machines to choose from (searchable once there are many), or the note that there are
// none yet.

#include "quorvel/desktop/files/machines/machine_list.h"
#include "quorvel/desktop/files/page_actions/page_action.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {

inline constexpr float MACHINE_SEARCH_WIDTH = 280;
inline constexpr float MACHINE_SEARCH_HEIGHT = 32;
inline constexpr float MACHINE_BOX_ROUNDING = 10;
inline constexpr float MACHINE_BOX_MARGIN = 6;

struct MachineChooser {
  const std::vector<MachineEntry>& machines;
  // The chooser's search text, kept by the page; emptied while the list is short.
  std::string& filter;
  // This person can administer the network: the empty list then says how to add a machine.
  bool can_administer = false;
  // Drawn under the header; nothing when empty.
  std::function<void()> transfers_panel;
};

// Draws the chooser into the current layout; the machine clicked in this frame, if any.
std::optional<page_action::ChooseMachine> show_machine_chooser(const MachineChooser& chooser);

} // namespace quorvel::desktop::files
