#pragma once
// The Ports page's "Open a port" dialog: the four texts a person types, the machines offered,
// the check that turns the texts into a port to open (or the first problem with them), and the
// form drawn in the dialog.
//
//     each frame while the dialog is open:
//       choices = open_port_choices(devices, allowed_ports, saved_hosts);
//       check = check_open_port_form(form, choices);
//       outcome = show_open_port_dialog(form, choices, check, rights);
//       outcome.flags.open -> the page saves std::get<SavedPort>(check)

#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/machine_views/machine_names.h"
#include "quorvel/desktop/ports/ports_file.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/port_ranges.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop::ports {

inline constexpr std::string_view OPEN_PORT_DIALOG_ID = "open-port";
inline constexpr std::string_view OPEN_PORT_TITLE = "Open a port";
inline constexpr float OPEN_PORT_DIALOG_WIDTH = 460;

inline constexpr std::string_view ENTER_A_PORT = "Enter a port";
inline constexpr std::string_view PORT_NUMBER_RANGE = "A port is a number from 1 to 65535";
// "{}" are the port and the machine's name.
inline constexpr std::string_view NO_RULE_FOR_PORT = "No rule lets you use port {} of {}";

inline constexpr std::string_view MACHINE_CAPTION = "Machine";
inline constexpr std::string_view NO_MACHINE_TO_CHOOSE = "There is no machine to choose yet.";
inline constexpr std::string_view YOU_MAY_USE = "You may use: ";
inline constexpr std::string_view PORTS_NOT_SAID_YET =
    "The control plane has not said yet which ports you may use. If this stays, it needs an "
    "update.";
// "{}" is the machine's name.
inline constexpr std::string_view NO_RULE_ADD_ONE =
    "No rule lets you use ports of {}. Add one on the Access page.";
inline constexpr std::string_view NO_RULE_ASK_ADMIN =
    "No rule lets you use ports of {}. Ask an admin for one.";
inline constexpr std::string_view GO_TO_ACCESS = "Go to Access";
inline constexpr std::string_view HOST_BEHIND_CAPTION = "Host behind the machine";
inline constexpr std::string_view HOST_BEHIND_HINT = "None: the machine itself";
inline constexpr std::string_view HOST_BEHIND_NOTE =
    "A name or an address in the machine's own network, such as db.internal. The machine looks "
    "the name up each time, and a rule for that address and port must let you use it.";
inline constexpr std::string_view PORT_CAPTION = "Port";
inline constexpr std::string_view PORT_HINT = "5432";
inline constexpr std::string_view LOCAL_PORT_CAPTION = "Port on this computer";
inline constexpr std::string_view LOCAL_PORT_HINT = "The same when it is free";
inline constexpr std::string_view LOCAL_PORT_NOTE =
    "Every program on this computer can use the port while it is open.";
inline constexpr std::string_view OPEN_PORT_CONFIRM = "Open";
inline constexpr std::string_view OPEN_PORT_CANCEL = "Cancel";

// The texts as typed; `machine` is the chosen machine's endpoint id in its 64-digit text form,
// or empty.
struct OpenPortForm {
  std::string machine;
  std::string host;
  std::string port;
  std::string local;
  friend bool operator==(const OpenPortForm&, const OpenPortForm&) = default;
};

// A machine the dialog offers, with the ports this device may use on it (none: no rule, or
// the control plane has not said yet).
struct PortChoice {
  std::string name;
  proto::EndpointId key;
  proto::PortRanges ranges;
  friend bool operator==(const PortChoice&, const PortChoice&) = default;
};

// The network's machines (agents that are not waiting for approval, in list order) with the
// ranges that `allowed_ports` grants on each, joined and normalised (none while it is absent),
// then every saved host with every port.
std::vector<PortChoice>
open_port_choices(std::span<const proto::Device> devices,
                  std::optional<std::span<const proto::PortGrant>> allowed_ports,
                  std::span<const MachineRecord> saved_hosts);

// A port as a person types it, trimmed: an optional "+" and decimal digits, 1 to 65535.
std::optional<std::uint16_t> read_port_text(std::string_view text);

// The first problem of the form, as the text to show.
struct PortProblem {
  std::string text;
  friend bool operator==(const PortProblem&, const PortProblem&) = default;
};
// The port to open (on, no `last`), or the first problem.
using OpenPortCheck = std::variant<SavedPort, PortProblem>;

// Checks, in this order: the machine chosen, the port, the host behind it, the rules (only
// without a host: the machine checks a host's rules), the local port.
OpenPortCheck check_open_port_form(const OpenPortForm& form, std::span<const PortChoice> choices);

// What the form needs to know of this device's rights.
struct PortFormRights {
  // The control plane has said which ports this device may use.
  bool allowed_ports_known = false;
  // This device may add access rules, so the Access page can help.
  bool may_add_rules = false;
};

// What the person did in this frame; all false while nothing was done.
struct OpenPortFormFlags {
  // Open was clicked, or Enter pressed, while the check held a port.
  bool open = false;
  bool cancel = false;
  bool go_to_access = false;
  friend bool operator==(const OpenPortFormFlags&, const OpenPortFormFlags&) = default;
};

// The dialog's body for one frame, `width` points wide: edits the texts of `form` and reports
// the buttons used. Window thread only, while a frame is being built.
OpenPortFormFlags show_open_port_form(float width, OpenPortForm& form,
                                      std::span<const PortChoice> choices,
                                      const OpenPortCheck& check, const PortFormRights& rights);

struct OpenPortDialogOutcome {
  OpenPortFormFlags flags;
  // Escape or a click outside it: the page drops the form, as after any of the flags.
  bool dismissed = false;
};

// The form in the modal dialog "open-port". Window thread only, while a frame is being built.
OpenPortDialogOutcome show_open_port_dialog(OpenPortForm& form, std::span<const PortChoice> choices,
                                            const OpenPortCheck& check,
                                            const PortFormRights& rights);

} // namespace quorvel::desktop::ports
