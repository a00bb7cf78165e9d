#pragma once
// One machine as a row of a list to choose from: a status dot, the name and, at the right, why
// it cannot be chosen or else what system it runs. A row with such a status text cannot be
// clicked or focused.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <optional>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr FontKey MACHINE_ROW_NAME_FONT{FontFamily::Semibold, 14.0f};
inline constexpr FontKey MACHINE_ROW_TEXT_FONT{FontFamily::Proportional, 12.5f};
// The fill of the row of the machine already chosen: ACCENT at alpha 36.
inline constexpr Colour CHOSEN_ROW_FILL{13, 31, 27, 36};
inline constexpr float MACHINE_ROW_DOT_LEFT = 16;
inline constexpr float MACHINE_ROW_NAME_LEFT = 32;
inline constexpr float MACHINE_ROW_TEXT_RIGHT = 12;
// What the name leaves free beside the right text.
inline constexpr float MACHINE_ROW_NAME_ROOM = 58;

struct MachineRowContent {
  // Why the row cannot be chosen; none when it can.
  std::optional<std::string_view> status;
  std::string_view name;
  // Shown at the right when there is no status text.
  std::string_view system_text;
  bool online = false;
  // The row of the machine already chosen.
  bool selected = false;
};

// The row across the available width, `height` high, under the id `id`. Clicked with the
// primary button or activated from the keyboard when it can be chosen.
Response add_machine_row(std::string_view id, const MachineRowContent& row, float height);

} // namespace quorvel::desktop::kit
