#pragma once
// The questions asked before this computer's agent changes: turning it off, and turning it on
// with the place it had, this app's network or a machine ticket pasted by the person.

#include "quorvel/desktop/agent_page/agent_panel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view AGENT_OFF_TEXT =
    "Open connections to this computer end, and everything running in its shells stops. It keeps "
    "its place in the network, so you can turn this on again without a ticket.";

inline constexpr std::string_view AGENT_ON_DIALOG = "agent-on";
inline constexpr std::string_view AGENT_ON_TITLE = "Let your network reach this computer?";
inline constexpr float AGENT_ON_WIDTH = 480;
inline constexpr std::string_view FULL_CONTROL_WARNING =
    "Everyone your network\u2019s access rules allow gets full control of this computer: every "
    "file and every program, with root rights. Only do this in a network you trust.";
inline constexpr std::string_view KEEP_PLACE_TITLE = "Use the network it joined before";
inline constexpr std::string_view KEEP_PLACE_DESCRIPTION =
    "This computer already has a place there.";
inline constexpr std::string_view JOIN_PREFIX = "Join ";
inline constexpr std::string_view YOUR_NETWORK = "your network";
inline constexpr std::string_view THIS_NETWORK_DESCRIPTION = "Adds this computer to your machines.";
inline constexpr std::string_view TICKET_TITLE = "Use a machine ticket";
inline constexpr std::string_view TICKET_DESCRIPTION =
    "An admin makes one under Machines, Add machine.";
inline constexpr std::string_view TICKET_CAPTION = "Ticket, or the whole command";
inline constexpr std::string_view TICKET_HINT = "qvj\u2026";
// "{}" is the folder of the agent program.
inline constexpr std::string_view OUTSIDE_INSTALL_FORMAT =
    "The service will use Quorvel from {}, where your other programs can change it and where it "
    "must stay. Installing Quorvel with its package is safer.";
inline constexpr std::string_view TURN_ON = "Turn on";
inline constexpr std::string_view PASTE_A_TICKET_FIRST =
    "Paste a ticket first. It starts with qvj.";
inline constexpr std::string_view SYSTEM_THEN_ASKS = "The system then asks for your permission.";
// Where an installed copy of the programs lives.
inline constexpr std::string_view INSTALL_FOLDERS[] = {"/usr/bin", "/opt/quorvel"};

// The ticket in pasted text: from the first "qvj", the run of ASCII letters, digits, "-" and
// "_"; none when there is no "qvj" or the run is "qvj" alone.
std::optional<std::string> pick_ticket(std::string_view text);

// The ways of joining offered: the old place when the agent's state folder is there, this
// app's network when the app is in one, a ticket always.
std::vector<JoinChoice> offered_join_choices(bool state_folder, bool app_in_network);

// Whether `program` lies inside none of INSTALL_FOLDERS, compared by whole path components.
bool is_outside_install_folders(const std::filesystem::path& program);

// What the person confirmed in the turn-on dialog.
struct AgentOnChoice {
  std::optional<std::string> ticket;
  bool join_this_network = false;
  friend bool operator==(const AgentOnChoice&, const AgentOnChoice&) = default;
};

struct DialogCancelled {};

// The turn-off dialog's body, above the dialog's own row of "Turn off" and "Cancel".
void show_agent_off_dialog_body();

// The turn-on dialog's body; `form.join_choice` must be one of `choices`.
std::variant<std::monostate, AgentOnChoice, DialogCancelled>
show_agent_on_dialog_body(AgentOnForm& form, const std::vector<JoinChoice>& choices,
                          const std::filesystem::path& program,
                          const std::optional<std::string>& app_network_name);

} // namespace quorvel::desktop
