#pragma once
// The pieces of the Machines page's list that lay out one machine: the row of the wide list,
// the header line of a card in the narrow list, the machine's name as a link to its details, and
// the buttons of the prompt that offers to add this computer. The page calls each once a frame;
// none keeps anything between frames. Window thread only.

#include "quorvel/desktop/app_state/app_state.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ADD_THIS_COMPUTER = "Add this computer";
inline constexpr std::string_view NOT_NOW = "Not now";
// The room the row's actions take at the end of the wide list's line.
inline constexpr float MACHINE_ROW_ACTIONS_WIDTH = 224.0f;

// What a screen reader says of the name link: "{name}, online. Show its details" or the same
// with "offline".
std::string machine_link_description(const proto::Device& machine);
// "{name}\nClick for its details: names, addresses and commands to copy."
std::string machine_link_hover_text(std::string_view name);

// The machine's name in semibold as a link; `clicked` is set to whether it was clicked or
// activated from the keyboard in this frame.
void draw_machine_name_link(const proto::Device& machine, bool& clicked);

// What the Machines page lends its rows and cards.
struct MachineListPage {
  AppState& state;
  // Opens the machine's details (names, addresses and commands to copy).
  std::function<void(const proto::Device& machine, const crypto::EndpointId& id)> open_details;
  // The row's or card's actions, at the end of its line.
  std::function<void(const proto::Device& machine)> actions;
  // A card's details beside its name link.
  std::function<void(const proto::Device& machine)> card_details;
};

// One row of the wide list across the available width: the status dot, then the name with the
// public addresses, the presence with the platform, the tags with this device's access, and the
// actions.
void draw_machine_row(const proto::Device& machine, const MachineListPage& page);

// The first line of a machine card `width` wide: the status dot, the name link with the card's
// details, and the card's actions.
void draw_machine_card_header(const proto::Device& machine, float width,
                              const MachineListPage& page);

// "Add this computer" queues the command that brings the Network page's dialog for it; "Not
// now" sets `dismissed`.
void draw_add_this_computer_buttons(AppCommands& commands, bool& dismissed);

} // namespace quorvel::desktop
