#pragma once
// The button row of the dialog in which the Activity page asks before it shortens the time for
// which activity stays stored, which removes the older records. The page draws the body and acts
// on the requests right after the dialog was drawn.

#include <functional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view CONFIRM_KEEP_ID = "confirm-keep";
// "{}" is the new time, such as "30 days".
inline constexpr std::string_view CONFIRM_KEEP_TITLE = "Keep activity for {}?";
inline constexpr float CONFIRM_KEEP_WIDTH = 460;
inline constexpr std::string_view REMOVE_OLDER_ACTIVITY = "Remove older activity";

struct ConfirmKeepDialog {
  bool remove = false;
  bool cancel = false;
};

// "Remove older activity" (danger, the bin) sets remove; "Cancel" sets cancel. Returns false
// when the person closed the dialog (Escape, a click beside it), which raises no request.
bool show_confirm_keep_dialog(ConfirmKeepDialog& dialog, std::string_view duration,
                              const std::function<void()>& body);

} // namespace quorvel::desktop
