#pragma once
// Actions that may be impossible at the moment (nothing chosen yet, a request already running,
// no right to do it) stay where they are: the caller says whether the action is possible now,
// and the control is drawn in a scope of the layout that is disabled when it is not. A disabled
// control keeps its place and size, shows the disabled look, takes no click, key or
// accessibility activation and so never reports a click; with a reason, hovering it shows the
// reason. Nothing is kept between frames: the caller turns `enabled` off while its request runs,
// so a second click cannot start it twice.

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"

#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view SAVE_REPORT = "Save report…";

// A filled button in `style`; `icon` may be NO_ICON. `disabled_reason` shows on hover while the
// button is disabled.
Response add_enabled_button(bool enabled, IconKind icon, std::string_view label, ButtonStyle style,
                            std::string_view disabled_reason = {});

// A square icon button with `tooltip` on hover; while disabled `disabled_reason` follows it.
Response add_enabled_icon_button(bool enabled, IconKind icon, std::string_view tooltip,
                                 std::string_view disabled_reason = {});

// A menu entry; a click closes the menu it is in.
Response add_enabled_menu_item(bool enabled, IconKind icon, std::string_view label, Colour colour);

// A choice a dialog offers: primary without icon, or danger without icon when `dangerous`.
Response add_enabled_choice_button(bool enabled, std::string_view label, bool dangerous,
                                   std::string_view disabled_reason = {});

// The confirming button of a dialog: danger with the bin when `dangerous`, else primary without
// icon. Writes every frame whether it was clicked into `clicked`.
void add_confirmation_button(bool enabled, std::string_view label, bool dangerous, bool& clicked);

// "Save report…", primary; sets `save_asked` when clicked and leaves it alone otherwise.
void add_save_report_button(bool enabled, bool& save_asked);

} // namespace quorvel::desktop::kit
