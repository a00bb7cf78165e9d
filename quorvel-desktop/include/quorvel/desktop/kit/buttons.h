#pragma once
// The kit's buttons: a filled button with an optional icon in three styles, a square icon button
// with a tooltip, a borderless accent text button, a button that names its keyboard shortcut, and
// the entries of context menus. Each takes
// its size in the current layout, reacts through ImGui's item logic, paints itself and returns
// its response. In a disabled layout (ImGui::BeginDisabled) they keep their size, take the
// disabled colours and report no clicks.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

struct ButtonStyle {
  Colour fill;
  Colour outline;
  Colour text;
};

inline constexpr ButtonStyle SECONDARY_BUTTON{SURFACE, BORDER, TEXT};
inline constexpr ButtonStyle PRIMARY_BUTTON{ACCENT, ACCENT, ON_ACCENT};
inline constexpr ButtonStyle DANGER_BUTTON{shade(RED, TINT), shade(RED, HALF), RED};

inline constexpr float BUTTON_HEIGHT = 32.0f;

// Labels of buttons that many dialogs share, defined here once so that the rooms of those
// dialogs may name them alike.
inline constexpr std::string_view CANCEL = "Cancel";
inline constexpr std::string_view LATER = "Later";
inline constexpr std::string_view REMOVE_FROM_LIST = "Remove from this list";
inline constexpr std::string_view ADD_A_RULE = "Add a rule";
// The toast of a setting saved.
inline constexpr std::string_view SAVED = "Saved";
inline constexpr float ICON_BUTTON_SIDE = 28.0f;

// `icon` may be NO_ICON.
Response add_filled_button(IconKind icon, std::string_view label, Colour fill, Colour outline,
                           Colour text_colour);
inline Response add_filled_button(IconKind icon, std::string_view label, ButtonStyle style) {
  return add_filled_button(icon, label, style.fill, style.outline, style.text);
}

// A 28 × 28 button showing `icon`, with `tooltip` on hover.
Response add_icon_button(IconKind icon, std::string_view tooltip);

// A button of a pane's or tab's toolbar placed on the rect from `min` to `max` under `id`,
// leaving the layout's cursor where it was: a 14 × 14 icon in its middle, TEXT on a BORDER
// fill while hovered, else MUTED; `tooltip` on hover.
Response add_small_icon_button(ImVec2 min, ImVec2 max, std::string_view id, IconKind icon,
                               std::string_view tooltip);

// A control without a look of its own over the rect from `min` to `max` under `id`, leaving the
// layout's cursor where it was: it takes clicks and the keyboard focus as every kit control does
// and paints only the focus ring, so the caller paints the rest. Controls placed over it before
// it take the pointer where they lie.
Response add_area_button(ImVec2 min, ImVec2 max, ImGuiID id);

// Text in ACCENT with a hover background and no frame; disabled, in ACCENT × 0.5 without one.
Response add_accent_text_button(std::string_view text);

// An entry of a menu or context menu; a click closes the menu it is in.
Response add_menu_item(IconKind icon, std::string_view label, Colour colour);

// Where a menu of `size` opens under the button `button_min`..`button_max`, `gap` below it:
// its left edge at the button's, moved left (and up) as far as it must to stay inside
// `work_min`..`work_max`, the window's work area; a menu larger than the area keeps its
// top-left corner inside.
ImVec2 menu_position_below(ImVec2 button_min, ImVec2 button_max, float gap, ImVec2 size,
                           ImVec2 work_min, ImVec2 work_max);

// A frameless button as wide as the layout (at least its texts and their margins): `label` in
// TEXT on the left and `shortcut` in MUTED at the right end, on a hover background.
Response add_button_with_shortcut(std::string_view label, std::string_view shortcut);

// A menu entry that names its shortcut; a disabled one is dimmed and takes no click. A click
// or keyboard activation closes the innermost menu or pop-up around it and gives true.
bool menu_entry_with_shortcut(bool enabled, std::string_view label, std::string_view shortcut);

} // namespace quorvel::desktop::kit
