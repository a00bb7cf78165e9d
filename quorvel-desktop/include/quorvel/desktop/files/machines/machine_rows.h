#pragma once
// The machine list drawn as rows to choose from: on the chooser screen of the Files page, and
// in the picker of its header bar, which marks the machine on show.

#include "quorvel/desktop/files/machines/machine_list.h"
#include "quorvel/desktop/files/page_actions/page_action.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

inline constexpr float PAGE_MACHINE_ROW_HEIGHT = 44;
inline constexpr float PAGE_MACHINE_ROW_GAP = 2;
inline constexpr float PICKER_MACHINE_ROW_HEIGHT = 34;
inline constexpr float PICKER_MACHINE_ROW_GAP = 1;

// The rows of the machines that match `filter`, in list order; a click on one writes its
// choice into `chosen` and ends the list for this frame.
void page_machine_rows(const std::vector<MachineEntry>& machines, std::string_view filter,
                       std::optional<page_action::ChooseMachine>& chosen);
// The same in the header's picker, with the row of `current` marked.
void picker_machine_rows(const std::vector<MachineEntry>& machines, std::string_view filter,
                         const crypto::EndpointId& current,
                         std::optional<page_action::ChooseMachine>& chosen);

} // namespace quorvel::desktop::files
