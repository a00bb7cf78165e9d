#pragma once
// The body of the This computer tab's "Remote access" section: whether this computer's agent
// lets the person's other devices in, the switch and the button that open the turn-on and
// turn-off dialogs, and, while the agent runs, this computer's offers of its network and of
// itself as an exit. The app cannot read which networks the agent offers; the page says so.

#include "quorvel/desktop/agent_page/agent_panel.h"

#include "quorvel/desktop/kit/app_requests.h"

#include "quorvel/proto/address.h"

#include <optional>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view AGENT_MISSING =
    "The agent (quorveld) is missing, so this computer cannot be reached. Install Quorvel with "
    "its package to get it.";
inline constexpr std::string_view LOOKING_AT_THE_AGENT = "Looking at the agent\u2026";
inline constexpr std::string_view COULD_NOT_ASK = "Could not ask about the agent. ";
inline constexpr std::string_view TURNING_IT_OFF =
    "Turning it off. Your system may ask for your password.";
inline constexpr std::string_view TURNING_IT_ON =
    "Turning it on. Your system may ask for your password.";
inline constexpr std::string_view REACH_TITLE = "Let my network reach this computer";
inline constexpr std::string_view REACH_DESCRIPTION =
    "Open its shells, files and screen from your other devices.";
inline constexpr std::string_view AGENT_OFF_STATUS = "Off. The Quorvel service is not installed.";
inline constexpr std::string_view AGENT_STOPPED_STATUS = "The agent is installed, but not running.";
inline constexpr std::string_view AGENT_RUNNING_STATUS = "On. The agent is running.";
// "{}" is the private address.
inline constexpr std::string_view REACHED_AT_FORMAT =
    "Programs on your other devices reach it at {}, on the ports that a rule allows.";
inline constexpr std::string_view ADDRESS_DOES_NOT_ANSWER =
    "Its private address does not answer yet. Turning on the private network once sets up what "
    "it needs.";
inline constexpr std::string_view NETWORKS_BEHIND = "Networks behind this computer";
inline constexpr std::string_view NETWORKS_BEHIND_HELP = "Networks behind machines";
inline constexpr std::string_view NETWORKS_BEHIND_DESCRIPTION =
    "Offer the network that this computer is in, or a part of it, to reach its printers, cameras "
    "and servers from your other devices. An admin has to approve it, and rules say who may use "
    "what.";
inline constexpr std::string_view OFFER_A_NETWORK = "Offer a network";
inline constexpr std::string_view LIST_KEPT_FROM_APP =
    "The system keeps the list from this app. Admins see it under Machines, on the page of this "
    "computer.";
inline constexpr std::string_view USE_ITS_INTERNET =
    "Let my devices use this computer\u2019s internet";
inline constexpr std::string_view USE_ITS_INTERNET_DESCRIPTION =
    "Devices that choose it send all their internet traffic through this computer, as if they "
    "were here. An admin has to approve it, and rules say who may.";
inline constexpr std::string_view OFFER_IT = "Offer it";

// What the app knows of this computer's private address.
struct PrivateAddressUnknown {};
struct PrivateAddressSilent {};
using PrivateAddress = std::variant<PrivateAddressUnknown, PrivateAddressSilent, proto::IpAddress>;

// Draws the section from `state`, opens dialogs by setting `state.dialog`, and starts an exit
// change through `services`; its outcome is shown once the service shows as running.
void show_local_agent_page(AgentPanelState& state, const PrivateAddress& address,
                           const AgentServices& services, const ActionRunner& runner,
                           const kit::PushToast& push_toast);

} // namespace quorvel::desktop
