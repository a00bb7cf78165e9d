#pragma once
// Pieces of the Machines page's rows and of the details of machines and people: the approval
// buttons of a waiting device, the notice that this computer is not in the list, and the
// labelled, copyable details row.

#include "quorvel/desktop/kit/response.h"

#include <functional>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view THIS_COMPUTER_MISSING = "This computer is not in the list yet";
inline constexpr std::string_view THIS_COMPUTER_MISSING_HINT =
    "Add it to open its shells, files and screen from your other devices.";
inline constexpr float DETAILS_LABEL_WIDTH = 124.0f;
inline constexpr float DETAILS_ROW_HEIGHT = 28.0f;

enum class WaitingChoice { None, Approve, Refuse };

// "Approve", and "Refuse" for a device that joins for the first time (one that comes back can
// only be approved), both disabled while `busy` (an approval of this device runs). The page
// starts the approval with the choice and keeps its slot busy until it takes the outcome.
WaitingChoice show_waiting_device_actions(bool comes_back, bool busy);

// The heading, the hint in MUTED, 4 points, and `buttons` in a row.
void show_this_computer_missing_notice(const std::function<void()>& buttons);

// The value cell's width in `available` points.
float details_value_width(float available);

// The label in MUTED in a 124-wide cell, the value (monospace when asked) wrapping in its cell,
// and a copy button of `copy` described by the label made fit for a sentence; `copied` is set to
// whether the button copied in this frame.
Response show_details_row(std::string_view label, std::string_view value, bool monospace,
                          std::string_view copy, bool& copied);

} // namespace quorvel::desktop::kit
