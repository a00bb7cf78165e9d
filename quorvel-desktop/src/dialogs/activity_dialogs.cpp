#include "quorvel/desktop/dialogs/activity_dialogs.h"

#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"

#include "dialog_frame.h"

#include <fmt/format.h>

#include <string>

namespace quorvel::desktop {

bool show_confirm_keep_dialog(ConfirmKeepDialog& dialog, std::string_view duration,
                              const std::function<void()>& body) {
  const std::string title = fmt::format(fmt::runtime(CONFIRM_KEEP_TITLE), duration);
  return dialogs_detail::show_dialog_with_row(
      CONFIRM_KEEP_ID, title, CONFIRM_KEEP_WIDTH, body, [&] {
        dialog.remove =
            kit::add_filled_button(kit::IconKind::Trash, REMOVE_OLDER_ACTIVITY, kit::DANGER_BUTTON)
                .clicked;
        dialogs_detail::next_in_row();
        dialog.cancel = kit::add_filled_button(kit::NO_ICON, CANCEL, kit::SECONDARY_BUTTON).clicked;
      });
}

} // namespace quorvel::desktop
