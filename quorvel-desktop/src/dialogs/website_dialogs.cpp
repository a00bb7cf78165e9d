/*
 * Draws three dialogs about websites: one that asks yes or no about a wished change, one that
 * warns of another address and one that shows newly made tickets. The first two use the shared
 * frame with a row of buttons and assign their answers in each frame. The ticket dialog uses the
 * modal dialog directly, because it must close by its button alone.
 */
#include "quorvel/desktop/dialogs/website_dialogs.h"

#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/durations.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include "dialog_frame.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

using dialogs_detail::next_in_row;
using dialogs_detail::show_command_box;
using dialogs_detail::show_dialog_with_row;
using dialogs_detail::space_of;

void label(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

} // namespace

bool show_website_wish_dialog(WebsiteWishDialog& dialog, std::string_view title,
                              const std::function<void()>& body) {
  return show_dialog_with_row(WEBSITE_WISH_ID, title, WEBSITE_WISH_WIDTH, body, [&] {
    // Reset first because an unsupported wish draws no Yes button; without this an old yes could
    // survive. No is then the only button in the row.
    dialog.yes = false;
    if (!dialog.unsupported) {
      dialog.yes =
          kit::add_enabled_choice_button(dialog.yes_enabled, YES_MAKE_THE_CHANGE, dialog.stands_out)
              .clicked;
      next_in_row();
    }
    dialog.no = kit::add_filled_button(kit::NO_ICON, NO, kit::SECONDARY_BUTTON).clicked;
  });
}

bool show_other_website_dialog(OtherWebsiteDialog& dialog, const std::function<void()>& body) {
  return show_dialog_with_row(
      OTHER_WEBSITE_ID, OTHER_WEBSITE_TITLE, OTHER_WEBSITE_WIDTH, body, [&] {
        dialog.use =
            kit::add_filled_button(kit::NO_ICON, USE_THE_NEW_ADDRESS, kit::DANGER_BUTTON).clicked;
        next_in_row();
        dialog.cancel = kit::add_filled_button(kit::NO_ICON, CANCEL, kit::SECONDARY_BUTTON).clicked;
      });
}

// Returns whether the dialog should stay open.
bool show_website_tickets_dialog(WebsiteTicketsDialog& dialog, std::uint64_t now_ms) {
  // Closing by Escape or beside the dialog would lose the tickets for good: the dialog stays
  // until "Done".
  (void)kit::show_modal_dialog(
      WEBSITE_TICKETS_ID, WEBSITE_TICKETS_TITLE, WEBSITE_TICKETS_WIDTH,
      [&] {
        // A wrap position of 0 wraps long texts at the window's edge.
        ImGui::PushTextWrapPos(0.0f);
        kit::add_muted_text(TICKETS_SHOWN_HERE_ONLY);
        for (const MadeTicket& made : dialog.tickets) {
          // The element's address serves as the ID, so tickets with equal names do not share one.
          // It holds as long as the list is not reallocated between frames.
          ImGui::PushID(&made);
          space_of(6);
          label(made.name);
          show_command_box(made.ticket, {});
          // Tickets without an end get no line about time. For the others the rest is worked out
          // from now_ms in each frame, so it counts down while the dialog is open.
          if (made.expires) {
            kit::add_muted_text(fmt::format(fmt::runtime(TICKET_WORKS_FOR),
                                            kit::describe_time_left(made.expires_at_ms, now_ms)));
          }
          ImGui::PopID();
        }
        ImGui::PopTextWrapPos();
        space_of(8);
        dialog.done = kit::add_filled_button(kit::NO_ICON, DONE, kit::PRIMARY_BUTTON).clicked;
      },
      kit::Closing::ByItsButtonsOnly);
  // Depends on the button alone; the result of the modal dialog is discarded above.
  return !dialog.done;
}

} // namespace quorvel::desktop
