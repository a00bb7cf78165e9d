/*
 * Builds the tray menu as plain data from a set of facts, without touching the system's tray.
 * build_tray_menu lays out the status, the submenus, the settings and the window entries in a
 * fixed order, and leaves out lines whose facts are absent. Each clickable entry holds the action
 * it stands for. menus_have_same_shape then tells whether two menus differ only in what they
 * display, which decides how an update is sent.
 */
#include "quorvel/desktop/tray/tray_menu.h"

#include "quorvel/mesh/network_view/device_access.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

namespace tray_item {
// Items can hold submenus in turn, so this comparison runs down the whole tree.
bool operator==(const Submenu& a, const Submenu& b) {
  return a.title == b.title && a.items == b.items;
}
} // namespace tray_item

namespace {

using namespace tray_item;

TrayMenuItem label(std::string text) {
  return {Label{std::move(text)}};
}
TrayMenuItem action(TrayAction chosen, std::string text) {
  return {Action{std::move(chosen), std::move(text)}};
}
TrayMenuItem check(TrayAction chosen, bool checked, std::string text) {
  return {Check{std::move(chosen), checked, std::move(text)}};
}
TrayMenuItem separator() {
  return {Separator{}};
}

// While disconnected, the online flag is ignored: a machine with shell access stays clickable and
// has no dot. Once connected, an offline machine becomes a plain label even if it has shell
// access.
TrayMenuItem machine_item(const TrayMachine& machine, bool connected) {
  const tray_action::OpenMachine open{machine.id};
  if (!connected) {
    return machine.shell ? action(open, machine.name)
                         : label(fmt::format("{} (no shell access)", machine.name));
  }
  if (!machine.online) {
    return label(fmt::format("○ {} (offline)", machine.name));
  }
  return machine.shell ? action(open, fmt::format("● {}", machine.name))
                       : label(fmt::format("● {} (no shell access)", machine.name));
}

// Lists the machines, then the hosts, and gives nothing when there are neither, so the menu has no
// empty submenu.
std::optional<TrayMenuItem> machines_submenu(const TrayMenuFacts& facts) {
  const bool connected = facts.phase.is_connected();
  // Pointers into facts.machines, sorted in place of the machines themselves; they hold only while
  // facts is unchanged.
  std::vector<const TrayMachine*> rows;
  for (const TrayMachine& machine : facts.machines) {
    rows.push_back(&machine);
  }
  // Online machines come first, then names in order; machines that tie in both keep the order of
  // the facts, so the menu does not shuffle between builds.
  std::stable_sort(rows.begin(), rows.end(), [](const TrayMachine* a, const TrayMachine* b) {
    if (a->online != b->online) {
      return a->online;
    }
    return a->name < b->name;
  });
  std::vector<TrayMenuItem> items;
  for (const TrayMachine* row : rows) {
    items.push_back(machine_item(*row, connected));
  }
  // The separator is wanted only between two groups, not beside a single one.
  if (!rows.empty() && !facts.hosts.empty()) {
    items.push_back(separator());
  }
  for (const TrayHost& host : facts.hosts) {
    items.push_back(action(tray_action::OpenMachine{host.id}, host.name));
  }
  if (items.empty()) {
    return std::nullopt;
  }
  // The separator between the groups counts towards the limit, and the hosts are cut before the
  // machines because they come last. A cut list ends with one more separator and the entry that
  // shows all machines.
  if (items.size() > MOST_TRAY_MACHINES) {
    items.resize(MOST_TRAY_MACHINES);
    items.push_back(separator());
    items.push_back(action(tray_action::ShowAllMachines{}, std::string(TRAY_SHOW_ALL_MACHINES)));
  }
  std::string title = "Machines";
  if (!rows.empty() && connected) {
    // Counts over rows, not items, so the title stays right when the list was cut: with 5 machines
    // and 2 online it reads "Machines (2 of 5 online)". Hosts are not counted.
    const auto online =
        std::count_if(rows.begin(), rows.end(), [](const TrayMachine* row) { return row->online; });
    title = fmt::format("Machines ({} of {} online)", online, rows.size());
  }
  return TrayMenuItem{Submenu{std::move(title), std::move(items)}};
}

// With fewer than two choices there is nothing to choose, so the submenu is left out. If the
// choice in use lies beyond the shown ones, no item is checked.
std::optional<TrayMenuItem> exits_submenu(const TrayMenuFacts& facts) {
  if (facts.exit_choices.size() < 2) {
    return std::nullopt;
  }
  std::vector<TrayMenuItem> items;
  const std::size_t shown = std::min(facts.exit_choices.size(), MOST_TRAY_EXIT_CHOICES);
  for (std::size_t index = 0; index < shown; ++index) {
    const ExitChoice& choice = facts.exit_choices[index];
    // The payload is a position in facts.exit_choices, so it has meaning only against a list in
    // the same order. The limit on shown choices must stay at 256 or less, or the cast would give
    // two items the same index.
    items.push_back(check(tray_action::InternetThrough{static_cast<std::uint8_t>(index)},
                          choice.value == facts.exit_in_use, choice.label));
  }
  return TrayMenuItem{Submenu{"Internet through", std::move(items)}};
}

// The same kind and, for actions and check items, the same action with the same payload.
bool same_shape(const TrayMenuItem& a, const TrayMenuItem& b) {
  // Once the kinds agree, the std::get calls below cannot throw.
  if (a.value.index() != b.value.index()) {
    return false;
  }
  // The text is left out on purpose of the test: a machine that is renamed but keeps its place has
  // the same shape.
  if (const auto* first = std::get_if<Action>(&a.value)) {
    return first->action == std::get<Action>(b.value).action;
  }
  if (const auto* first = std::get_if<Check>(&a.value)) {
    return first->action == std::get<Check>(b.value).action;
  }
  if (const auto* first = std::get_if<Submenu>(&a.value)) {
    // The submenu's title is not compared either, so a new online count in it does not change the
    // shape by itself.
    return menus_have_same_shape(first->items, std::get<Submenu>(b.value).items);
  }
  return true;
}

} // namespace

// Keeps the agents among the session's devices and skips the one with this device's own id. While
// that id is unknown, nothing is skipped on its account.
std::vector<TrayMachine> tray_machines(const SessionState& session,
                                       const std::optional<crypto::EndpointId>& own) {
  std::vector<TrayMachine> machines;
  for (const proto::Device& device : session.devices) {
    if (device.kind != proto::DeviceKind::Agent || (own && device.id == *own)) {
      continue;
    }
    machines.push_back({device.id, device.name, device.online,
                        mesh::device_access_set(device.access).contains(proto::Permission::Shell)});
  }
  return machines;
}

// Has no catch-all case, so a new phase does not compile until it gets a word here. Each word must
// start with a lower-case ASCII letter, because tray_status_line capitalises it by arithmetic.
std::string_view session_status_word(const SessionPhase& phase) {
  struct Visitor {
    std::string_view operator()(const SessionPhase::NotInNetwork&) const {
      return "not in a network";
    }
    std::string_view operator()(const SessionPhase::Joining&) const { return "joining…"; }
    std::string_view operator()(const SessionPhase::SignInPrompt&) const { return "joining…"; }
    std::string_view operator()(const SessionPhase::EmailCode&) const { return "joining…"; }
    std::string_view operator()(const SessionPhase::Connecting&) const { return "connecting…"; }
    std::string_view operator()(const SessionPhase::Connected&) const { return "connected"; }
    std::string_view operator()(const SessionPhase::Reconnecting&) const { return "reconnecting"; }
    std::string_view operator()(const SessionPhase::JoinFailed&) const {
      return "not in a network";
    }
    std::string_view operator()(const SessionPhase::MembershipEnded&) const {
      return "not in a network";
    }
  };
  return std::visit(Visitor{}, phase.value);
}

// A member of a named network gets a line such as "Home: connected"; otherwise the word stands
// alone, as in "Not in a network".
std::string tray_status_line(const TrayMenuFacts& facts) {
  const std::string_view word = session_status_word(facts.phase);
  if (facts.phase.is_member() && facts.network_name) {
    return fmt::format("{}: {}", *facts.network_name, word);
  }
  std::string line(word);
  // Shifts the first letter from lower to upper case: 'n' is 110, and 110 - 97 + 65 is 78, 'N'.
  line.front() = static_cast<char>(line.front() - 'a' + 'A');
  return line;
}

TrayMenu build_tray_menu(const TrayMenuFacts& facts) {
  TrayMenu menu;
  std::vector<TrayMenuItem>& items = menu.items;
  // Kept in a variable because it serves both as the first line and in the tooltip, which
  // therefore always agree.
  const std::string status = tray_status_line(facts);
  items.push_back(label(status));
  if (facts.phase.is_member() && facts.device_name) {
    items.push_back(label(fmt::format("This device: {}", *facts.device_name)));
  }
  items.push_back(action(tray_action::CopyDeviceId{}, "Copy this device’s ID"));
  items.push_back(separator());
  if (auto machines = machines_submenu(facts)) {
    items.push_back(std::move(*machines));
  }
  if (auto exits = exits_submenu(facts)) {
    items.push_back(std::move(*exits));
  }
  items.push_back(separator());
  items.push_back(
      check(tray_action::StartAtSignIn{}, facts.start_at_sign_in, "Start when I sign in"));
  // Without a tray the item is missing rather than unchecked, so a change of this fact also
  // changes the menu's shape.
  if (facts.tray_available) {
    items.push_back(check(tray_action::KeepRunning{}, facts.keep_running,
                          fmt::format("Keep running in the {} when the window is closed", "tray")));
  }
  items.push_back(check(tray_action::Notify{}, facts.notify,
                        "Notify me when a machine goes offline or comes back"));
  items.push_back(separator());
  items.push_back(action(tray_action::OpenWindow{}, "Open Quorvel"));
  items.push_back(action(tray_action::OpenSettings{}, "Settings"));
  items.push_back(action(tray_action::QuitApp{}, "Quit Quorvel"));
  menu.tooltip = "Quorvel\n" + status;
  // Joining, connecting and reconnecting count as offline too, and so choose the offline picture.
  menu.offline = !facts.phase.is_connected();
  return menu;
}

// The sizes are compared first because std::equal reads as many items from b as a has. Items are
// paired by position, so the same entries in another order are another shape. For submenus,
// same_shape calls back into this function.
bool menus_have_same_shape(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_shape);
}

} // namespace quorvel::desktop
