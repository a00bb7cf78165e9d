/*
 * Draws the bodies of the dialogs that turn the agent on and off, and holds the small decisions
 * behind them. The body for turning on is drawn anew each frame from a form that the caller keeps,
 * and returns an empty variant until a button is pressed. The cards come from
 * offered_join_choices, the ticket is cut out of the pasted text by pick_ticket, and the program's
 * path decides whether a warning shows.
 */
#include "quorvel/desktop/agent_page/agent_dialogs.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TICKET_START = "qvj";

bool is_ticket_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

kit::IconKind choice_icon(JoinChoice choice) {
  switch (choice) {
  case JoinChoice::KeepPlace:
    return kit::IconKind::Machine;
  case JoinChoice::ThisNetwork:
    return kit::IconKind::Plus;
  case JoinChoice::Ticket:
    return kit::IconKind::OpenOut;
  }
  return kit::IconKind::Machine;
}

} // namespace

// Finds a ticket inside a longer text, so a whole pasted sentence will do: "use qvjAB-1, please"
// gives "qvjAB-1", as the comma ends it. Only the first place where the start occurs is tried.
std::optional<std::string> pick_ticket(std::string_view text) {
  const std::size_t start = text.find(TICKET_START);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t end = start;
  while (end < text.size() && is_ticket_character(text[end])) {
    ++end;
  }
  // The bare start with nothing after it is no ticket: for "qvj" the length is 3, which is not
  // more than 3.
  if (end - start <= TICKET_START.size()) {
    return std::nullopt;
  }
  return std::string(text.substr(start, end - start));
}

std::vector<JoinChoice> offered_join_choices(bool state_folder, bool app_in_network) {
  std::vector<JoinChoice> choices;
  if (state_folder) {
    choices.push_back(JoinChoice::KeepPlace);
  }
  if (app_in_network) {
    choices.push_back(JoinChoice::ThisNetwork);
  }
  // The ticket needs neither a state folder nor a network, so the list is never empty.
  choices.push_back(JoinChoice::Ticket);
  return choices;
}

bool is_outside_install_folders(const fs::path& program) {
  // Resolves ".." in the text alone, so "/opt/../home/x" counts as "/home/x". Links on the disk
  // are not followed.
  const fs::path normal = program.lexically_normal();
  for (const std::string_view folder : INSTALL_FOLDERS) {
    const fs::path base(folder);
    auto [base_end, program_at] =
        std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
    // Paths are compared part by part: for a folder "/opt", the program "/opt/a/b" lies inside,
    // but "/optional/b" does not, and neither does "/opt" itself, which has no part left over.
    if (base_end == base.end() && program_at != normal.end()) {
      return false;
    }
  }
  return true;
}

void show_agent_off_dialog_body() {
  kit::add_muted_text(AGENT_OFF_TEXT);
}

std::variant<std::monostate, AgentOnChoice, DialogCancelled>
show_agent_on_dialog_body(AgentOnForm& form, const std::vector<JoinChoice>& choices,
                          const fs::path& program,
                          const std::optional<std::string>& app_network_name) {
  kit::show_tinted_note(FULL_CONTROL_WARNING, kit::AMBER);
  kit::space_of(4);
  const float width = ImGui::GetContentRegionAvail().x;
  for (const JoinChoice choice : choices) {
    std::string title;
    std::string_view description;
    switch (choice) {
    case JoinChoice::KeepPlace:
      title = KEEP_PLACE_TITLE;
      description = KEEP_PLACE_DESCRIPTION;
      break;
    case JoinChoice::ThisNetwork:
      title = std::string(JOIN_PREFIX) +
              (app_network_name ? *app_network_name : std::string(YOUR_NETWORK));
      description = THIS_NETWORK_DESCRIPTION;
      break;
    case JoinChoice::Ticket:
      title = TICKET_TITLE;
      description = TICKET_DESCRIPTION;
      break;
    }
    if (kit::add_option_card(choice_icon(choice), title, description, choice == form.join_choice,
                             width)
            .clicked) {
      form.join_choice = choice;
    }
  }
  // Read after the cards, so a click on the ticket card brings up the field in the same frame.
  const bool with_ticket = form.join_choice == JoinChoice::Ticket;
  if (with_ticket) {
    kit::add_labeled_text_field(TICKET_CAPTION, form.ticket_text, TICKET_HINT);
  }
  if (is_outside_install_folders(program)) {
    const fs::path folder = program.has_parent_path() ? program.parent_path() : program;
    kit::add_colored_label(fmt::format(fmt::runtime(OUTSIDE_INSTALL_FORMAT), folder.string()),
                           kit::AMBER);
  }
  kit::space_of(8);
  // Text typed earlier stays in the form when another card is chosen, but is not used then.
  const std::optional<std::string> ticket =
      with_ticket ? pick_ticket(form.ticket_text) : std::nullopt;
  const bool can_turn_on = !with_ticket || ticket.has_value();
  std::variant<std::monostate, AgentOnChoice, DialogCancelled> outcome;
  if (kit::add_enabled_button(can_turn_on, kit::NO_ICON, TURN_ON, kit::PRIMARY_BUTTON,
                              PASTE_A_TICKET_FIRST)
          .clicked) {
    outcome = AgentOnChoice{ticket, form.join_choice == JoinChoice::ThisNetwork};
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, kit::CANCEL, kit::SECONDARY_BUTTON).clicked) {
    // Set after the other button, so cancelling wins if both were to report a click.
    outcome = DialogCancelled{};
  }
  ImGui::SameLine();
  kit::add_muted_label(SYSTEM_THEN_ASKS);
  return outcome;
}

} // namespace quorvel::desktop
