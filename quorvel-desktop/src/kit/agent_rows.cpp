/*
 * Draws rows about the agent and about offered networks out of the kit's smaller pieces. State
 * that outlasts a frame belongs to the caller: the rows report a click through their return value
 * or by changing the optional passed in.
 */
#include "quorvel/desktop/kit/agent_rows.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/status_lines.h"

#include <imgui.h>

namespace quorvel::desktop::kit {

void add_waiting_line(std::string_view text) {
  add_spinner(ImGui::GetFrameHeight(), TEXT);
  ImGui::SameLine();
  // The spinner is as tall as a frame, so the text is moved down by the frame padding to sit level
  // with it.
  ImGui::AlignTextToFramePadding();
  add_line_text(text, LineLook::Muted);
}

void add_agent_status_row(Colour colour, std::string_view text) {
  add_status_line(colour, text, LineLook::Plain);
}

// Returns true only in the frame in which the start button is clicked; starting the agent is left
// to the caller.
bool add_agent_status_row(Colour colour, std::string_view text, bool installed_not_running,
                          std::optional<std::string>& last_error) {
  add_status_line(colour, text, LineLook::Muted);
  if (!installed_not_running) {
    return false;
  }
  ImGui::SameLine();
  if (!add_enabled_accent_text_button(true, START_THE_AGENT_AGAIN).clicked) {
    return false;
  }
  // Drops the error of the earlier attempt as soon as a new one is asked for.
  last_error.reset();
  return true;
}

void add_offer_row(const OfferedNetwork& offer, std::optional<StartedAction>& pending,
                   const ActionRunner& runner, const WithdrawOffer& withdraw) {
  const std::string network = proto::to_string(offer.network);
  // The button has the same label in every row, so the network's text goes on the ID stack to keep
  // the rows apart.
  ImGui::PushID(network.data(), network.data() + network.size());
  add_status_dot(offer.status == OFFER_APPROVED ? GREEN : AMBER);
  ImGui::SameLine();
  add_mono_text(network);
  ImGui::SameLine();
  // Enabled only while no action is pending, so a click here does not replace one that is still
  // held.
  if (add_enabled_accent_text_button(!pending.has_value(), STOP_OFFERING_THE_NETWORK).clicked) {
    replace_action(pending, start_action(runner.executor, withdraw(offer.network), runner.repaint));
  }
  ImGui::PopID();
}

} // namespace quorvel::desktop::kit
