#pragma once
// The This computer tab of the Network page: its section cards, 640 points wide, in order
// "Remote access" (this computer's agent), "Private network", "SSH", "Membership", and "Who
// decides" on a device that is not known to be an admin's (an admin's device has that tab).
// The agent's dialogs are shown from here and their outcome started as a change.

#include "quorvel/desktop/agent_page/agent_panel.h"
#include "quorvel/desktop/agent_page/local_agent_page.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/private_network/private_section.h"
#include "quorvel/desktop/ssh/ssh_names_section.h"
#include "quorvel/desktop/who_decides/who_decides_tab.h"

#include <string_view>

namespace quorvel::desktop {

inline constexpr float THIS_COMPUTER_WIDTH = 640;
inline constexpr std::string_view REMOTE_ACCESS = "Remote access";
inline constexpr std::string_view PRIVATE_NETWORK = "Private network";
inline constexpr std::string_view SSH_SECTION = "SSH";
inline constexpr std::string_view MEMBERSHIP = "Membership";
inline constexpr std::string_view WHO_DECIDES = "Who decides";
// A ticket the app makes for the agent to join its own network: for one machine, this long.
inline constexpr std::uint64_t AGENT_TICKET_LIFETIME_SECONDS = 600;
inline constexpr std::chrono::seconds AGENT_TICKET_LIMIT{20};
inline constexpr std::string_view MAKING_A_TICKET = "making a ticket for this computer";
inline constexpr std::string_view OFFER_NETWORK_NOTE =
    "Others then reach addresses in it through this computer, which must be on for that. Your "
    "router or your system\u2019s network settings say what it is. Often it is 192.168.1.0/24.";
inline constexpr std::string_view OFFER_FIELD_TITLE = "Network or address";
inline constexpr std::string_view OFFER_FIELD_HINT = "192.168.1.0/24";
inline constexpr std::string_view OFFER_SAVED = "Saved. Admins see new offers under Machines";

// The open "Offer a network" dialog.
struct OfferDialogState {
  std::string network_text;
  // The failure of the last offer, as a sentence.
  std::optional<std::string> error;
  OfferNetworkDialog dialog;
  // The offer or its withdrawal, run by the elevated copy of the app.
  std::optional<StartedAction> change;
};

// Why the typed text cannot be offered, as a sentence; none while it is empty or it can be.
std::optional<std::string> offer_text_problem(std::string_view text);

// What the tab keeps between frames.
struct ThisComputerTab {
  AgentPanelState agent;
  AgentServices services = standard_agent_services();
  // The tab was asked to offer turning the agent on (Add machine, This computer).
  bool offer_turn_on = false;
  // The frame that drew the tab last: a tab not drawn in the frame before comes into view.
  std::optional<std::uint64_t> drawn_frame;
  // The private network of this computer, kept current on every page.
  PrivateSection private_network;
  std::optional<OfferDialogState> offer;
  // The SSH names section.
  SshNamesState ssh;
  // The Membership section shows its leave confirmation.
  bool confirming_leave = false;
  // The "Who decides" section, on a device that is not known to be an admin's.
  WhoDecidesTab who_decides;
};

// The section titles in drawing order for a device that is an admin's or not.
std::vector<std::string_view> this_computer_sections(bool admin_device);

// Draws the tab and its dialogs for this frame.
void show_this_computer_tab(ThisComputerTab& tab, PageContext& context);

} // namespace quorvel::desktop
