#pragma once
// Check boxes: a square that shows a tick while its choice is on, and its label beside it, and
// the choice of the dialog that adds machines whether its join key serves a whole fleet.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr float CHECK_BOX_SIDE = 16.0f;
inline constexpr std::string_view FLEET_CHOICE = "It works many times, for a fleet";

// The square in SURFACE with a BORDER outline, ACCENT with a tick while `on`, then `label` in
// TEXT; a click, Space or Enter turns `on` over. In a disabled layout it is drawn at half
// strength and `on` stays as it is.
Response add_check_box(std::string_view label, bool& on);

// `add_check_box` on the line of the item before while it fits there whole, else at the start of
// the next line: a row of choices in a narrow window wraps instead of cutting the last ones off.
Response add_check_box_in_row(std::string_view label, bool& on);

// A choice shown as a row `width` wide: `icon`, `title` in TEXT and `description` in MUTED
// wrapped under it; while `checked` the row is tinted and outlined in ACCENT with a tick at its
// right, else it has a BORDER outline. A click, Space or Enter is reported; what it turns over
// is the caller's, as a row may stand for more than one flag. Disabled: half strength.
Response add_toggle_row(IconKind icon, std::string_view title, std::string_view description,
                        bool checked, float width);

// FLEET_CHOICE bound to the dialog's flag that lets the join key serve many machines; the whole
// box is disabled while the dialog does not offer that choice.
Response show_fleet_check_box(bool& many_machines, bool allowed);

} // namespace quorvel::desktop::kit
