#pragma once
// The tray's menu as the window thread builds it from the app's state: the session's status,
// the machines with their online state, the choice of exit, three switches and the actions to
// open, configure or quit the app. The tray icon turns the items into the system's menu; a menu
// of the same shape is updated in place, another shape is built anew.
//
//     Home: connected                       label
//     This device: laptop                   label
//     Copy this device's ID                 action
//     ---
//     Machines (2 of 3 online)  >           at most 25 entries, then "Show all machines"
//     Internet through  >                   only with two choices or more
//     ---
//     [x] Start when I sign in
//     [x] Keep running in the tray ...      only while there is a tray
//     [ ] Notify me when a machine ...
//     ---
//     Open Quorvel / Settings / Quit Quorvel

#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/tray/tray_action.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::size_t MOST_TRAY_MACHINES = 25;
inline constexpr std::size_t MOST_TRAY_EXIT_CHOICES = 255;
inline constexpr std::string_view TRAY_SHOW_ALL_MACHINES = "Show all machines";

struct TrayMenuItem;

namespace tray_item {
// Shown greyed out; chooses nothing.
struct Label {
  std::string text;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Action {
  TrayAction action;
  std::string text;
  friend bool operator==(const Action&, const Action&) = default;
};
struct Check {
  TrayAction action;
  bool checked = false;
  std::string text;
  friend bool operator==(const Check&, const Check&) = default;
};
struct Submenu {
  std::string title;
  std::vector<TrayMenuItem> items;
  friend bool operator==(const Submenu&, const Submenu&);
};
struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};
} // namespace tray_item

struct TrayMenuItem {
  std::variant<tray_item::Label, tray_item::Action, tray_item::Check, tray_item::Submenu,
               tray_item::Separator>
      value;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// A machine of the network as the tray lists it.
struct TrayMachine {
  crypto::EndpointId id;
  std::string name;
  bool online = false;
  // This device may open shells on it.
  bool shell = false;
  friend bool operator==(const TrayMachine&, const TrayMachine&) = default;
};

struct TrayHost {
  crypto::EndpointId id;
  std::string name;
  friend bool operator==(const TrayHost&, const TrayHost&) = default;
};

// An exit the person may choose: its value and its label.
struct ExitChoice {
  std::string value;
  std::string label;
  friend bool operator==(const ExitChoice&, const ExitChoice&) = default;
};

// Everything the menu is built from.
struct TrayMenuFacts {
  SessionPhase phase;
  std::optional<std::string> network_name;
  std::optional<std::string> device_name;
  // In any order; the menu lists the online ones first, then by name.
  std::vector<TrayMachine> machines;
  // The saved hosts with a valid id, in file order.
  std::vector<TrayHost> hosts;
  std::vector<ExitChoice> exit_choices;
  // The value of the exit in use; empty for none.
  std::string exit_in_use;
  bool start_at_sign_in = false;
  bool tray_available = false;
  bool keep_running = true;
  bool notify = false;
  friend bool operator==(const TrayMenuFacts&, const TrayMenuFacts&) = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  // The icon shows the dim picture: the session is not connected.
  bool offline = true;
  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};

// The network's machines in the snapshot, as the tray lists them: the devices with the agent
// other than this one, with whether this device may open shells on them.
std::vector<TrayMachine> tray_machines(const SessionState& session,
                                       const std::optional<crypto::EndpointId>& own);

// "not in a network", "joining…", "connecting…", "connected" or "reconnecting".
std::string_view session_status_word(const SessionPhase& phase);

// "Home: connected" while a member with a known network name, else the word capitalised.
std::string tray_status_line(const TrayMenuFacts& facts);

TrayMenu build_tray_menu(const TrayMenuFacts& facts);

// Whether `b` can replace `a` by changing texts and check marks only: the same kinds in the same
// places, the same actions (machines and exit choices with the same payload), submenus alike.
bool menus_have_same_shape(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b);

} // namespace quorvel::desktop
