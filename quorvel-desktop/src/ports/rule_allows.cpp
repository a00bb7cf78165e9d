/*
 * Draws the choice of what a rule allows: permission cards two to a row, then a card of full width
 * for open ports. A rule carries either permission bits or a port text, and the optional `ports`
 * says which. Clicking the port card flips that optional and clears the bits, and the text field
 * shows while it holds a value.
 */
#include "quorvel/desktop/ports/rule_allows.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/icons.h"

#include <imgui.h>

namespace quorvel::desktop::ports {

namespace {

// Two cards share a row with 8 points between them.
constexpr float PERMISSION_CARDS_GAP = 8;

} // namespace

// An empty string still counts as ports chosen, since the card tests has_value(). Switching off
// drops the typed text, and switching on starts from an empty one.
void toggle_open_ports(std::uint8_t& allowed, std::optional<std::string>& ports) {
  if (ports) {
    ports.reset();
  } else {
    ports.emplace();
  }
  allowed = 0;
}

void choose_what_rule_allows(std::uint8_t& allowed, std::optional<std::string>& ports,
                             const PermissionCardRow& card_row) {
  const float width = ImGui::GetContentRegionAvail().x;
  // With 408 points available a card gets (408 - 8) / 2 = 200.
  const float card_width = (width - PERMISSION_CARDS_GAP) / 2;
  card_row(PERMISSION_ROW_RUN, card_width);
  card_row(PERMISSION_ROW_FILES, card_width);
  card_row(PERMISSION_ROW_DEVICES, card_width);
  card_row(PERMISSION_ROW_USB, card_width);
  if (kit::add_option_card(kit::IconKind::Port, OPEN_PORTS_TITLE, OPEN_PORTS_DESCRIPTION,
                           ports.has_value(), width)
          .clicked) {
    toggle_open_ports(allowed, ports);
  }
  // Tested after the click is handled, so the field appears in the same frame that selects the
  // card.
  if (ports) {
    kit::add_text_field(*ports, RULE_PORTS_HINT);
  }
}

} // namespace quorvel::desktop::ports
