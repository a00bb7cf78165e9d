#pragma once
// What may be done on a machine, wherever the app shows one: the row of five actions, each
// with the few words that say why when it is not possible; the access cell with the machine's
// tags or "no access"; and the rows of the screen picker. Window thread only.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view MACHINE_OFFLINE = "This machine is offline";
inline constexpr std::string_view THIS_COMPUTER = "This is the computer you are using";
inline constexpr std::string_view NO_SHELLS = "You may not open shells here";
inline constexpr std::string_view NO_SCREEN = "You may not use the screen here";
inline constexpr std::string_view NO_FILES = "You may not read files here";
inline constexpr std::string_view NO_PORTS = "You may not use ports here";
inline constexpr std::string_view NO_LOGS = "You may not read its logs";
inline constexpr std::string_view PICKER_OFFLINE = "Offline";

enum class MachineAction { Terminal, Screen, Files, OpenPort, Logs };

// Whether an action is possible, and why not.
struct ActionState {
  MachineAction action = MachineAction::Terminal;
  std::string_view label;
  // None: possible.
  std::optional<std::string_view> reason;
  friend bool operator==(const ActionState&, const ActionState&) = default;
};

// The five actions in their order.
std::array<ActionState, 5> machine_action_states(const proto::Device& machine, bool here,
                                                 bool has_port_grant, bool ports_always);

// Whether a port grant of the session names the machine, whatever its ranges.
bool port_grant_names(const SessionState& session, const crypto::EndpointId& machine);

enum class ActionStyle {
  // Terminal, Screen and Files as buttons with icon and label (machine cards).
  Filled,
  // Every action an icon button with its label as tooltip (a page header of one machine).
  Plain,
};

// The "Screen" button of a machine: the monitor icon with its tooltip when `compact`, else a
// filled button with the icon and the label; disabled it cannot be clicked and shows
// `disabled_reason` on hover.
kit::Response show_screen_button(bool enabled, bool compact, std::string_view disabled_reason = {});

// Draws the row; an enabled action's click queues its command. True when Logs was clicked: the
// caller shows the machine's logs.
bool draw_machine_actions(AppState& state, const crypto::EndpointId& id,
                          const proto::Device& machine, bool ports_always, ActionStyle style);

// The machine's tags as accent pills, then "no access" in amber when it grants nothing and no
// port grant names it.
void draw_machine_access(AppState& state, const proto::Device& machine,
                         const crypto::EndpointId& id);

// One row of the screen picker: a row with a reason cannot be chosen.
struct ScreenPickRow {
  std::string name;
  std::string os_word;
  bool online = false;
  std::optional<std::string_view> reason;
  crypto::EndpointId id;
  friend bool operator==(const ScreenPickRow&, const ScreenPickRow&) = default;
};

struct ScreenSelection {
  std::string name;
  crypto::EndpointId id;
  friend bool operator==(const ScreenSelection&, const ScreenSelection&) = default;
};

// The OS word people read: "Linux", "macOS", "Windows", or the text as it is.
std::string os_word(std::string_view os);

// The rows for the machines whose lower-case name holds `filter` (lower case already).
std::vector<ScreenPickRow> screen_pick_rows(AppState& state, std::string_view filter,
                                            std::span<const proto::Device> machines);

// Draws the rows; a click on a row that can be chosen makes it the selection. True in the frame
// of that click, also when the row was the selection already.
bool draw_screen_machine_list(AppState& state, std::string_view filter,
                              std::span<const proto::Device> machines,
                              std::optional<ScreenSelection>& selection);

} // namespace quorvel::desktop
