/*
 * Checks how facts about the session become the tray menu. build_tray_menu() takes plain facts and
 * returns items, which the tests flatten into text lines to compare whole menus, ids included.
 * Further tests cover when two menus have the same shape, which new texts and check marks leave
 * alone, and how the machine list is drawn from a session. The menu tests share one set of
 * connected facts and change only what they are about.
 */
#include "quorvel/desktop/tray/tray_menu.h"

#include "quorvel/mesh/network_view/device_access.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using namespace tray_item;

// Every byte is n, so the same n in the facts and in an expected line means the same device.
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(n);
  return crypto::EndpointId(bytes);
}

// Shell access is the default, so only a machine without it needs the fourth argument.
TrayMachine machine(std::uint8_t n, std::string name, bool online, bool shell = true) {
  return {id_of(n), std::move(name), online, shell};
}

TrayMenuFacts connected_facts() {
  TrayMenuFacts facts;
  facts.phase.value = SessionPhase::Connected{};
  facts.network_name = "Home";
  facts.device_name = "laptop";
  return facts;
}

// The menu as lines, one per item, submenus indented, to compare whole menus at a glance.
void describe(const std::vector<TrayMenuItem>& items, const std::string& indent,
              std::vector<std::string>& lines) {
  for (const TrayMenuItem& item : items) {
    if (const auto* l = std::get_if<Label>(&item.value)) {
      lines.push_back(indent + "label " + l->text);
    } else if (const auto* a = std::get_if<Action>(&item.value)) {
      lines.push_back(indent + "action " + tray_item_id(a->action) + " " + a->text);
    } else if (const auto* c = std::get_if<Check>(&item.value)) {
      lines.push_back(indent + (c->checked ? "[x] " : "[ ] ") + tray_item_id(c->action) + " " +
                      c->text);
    } else if (const auto* s = std::get_if<Submenu>(&item.value)) {
      lines.push_back(indent + "submenu " + s->title);
      describe(s->items, indent + "  ", lines);
    } else {
      // What is none of the kinds above prints as a separator.
      lines.push_back(indent + "---");
    }
  }
}

std::vector<std::string> lines_of(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> lines;
  describe(items, "", lines);
  return lines;
}

// Matches the start of the title, since the Machines title may carry a count. The result points
// into menu, so it is usable only while menu lives; null means there is no such submenu.
const Submenu* submenu(const TrayMenu& menu, std::string_view title_start) {
  for (const TrayMenuItem& item : menu.items) {
    if (const auto* s = std::get_if<Submenu>(&item.value); s && s->title.starts_with(title_start)) {
      return s;
    }
  }
  return nullptr;
}

TEST(TrayMenu, AConnectedMemberSeesItsNetworkMachinesExitsAndSwitches) {
  TrayMenuFacts facts = connected_facts();
  // Given out of order: the menu lists alpha, db, nas, web. db counts among the three online
  // although it is only a label, for want of shell access.
  facts.machines = {machine(3, "web", false), machine(1, "nas", true),
                    machine(2, "db", true, false), machine(4, "alpha", true)};
  facts.hosts = {{id_of(9), "old-box"}};
  // The menu id of an exit is its position here, so "any" becomes exit 1; exit_in_use is matched
  // with the first text of each pair.
  facts.exit_choices = {{"off", "Directly (no exit)"},
                        {"any", "Any exit that is there"},
                        {id_of(1).to_string(), "nas"}};
  facts.exit_in_use = "any";
  facts.start_at_sign_in = true;
  // Brings in the keep-running switch, which the long-list test expects to be absent when this is
  // not set.
  facts.tray_available = true;
  facts.notify = false;
  const TrayMenu menu = build_tray_menu(facts);
  const std::string t = "terminal ";
  EXPECT_EQ(lines_of(menu.items),
            (std::vector<std::string>{
                "label Home: connected",
                "label This device: laptop",
                "action copy-id Copy this device’s ID",
                "---",
                "submenu Machines (3 of 4 online)",
                "  action " + t + id_of(4).to_string() + " ● alpha",
                "  label ● db (no shell access)",
                "  action " + t + id_of(1).to_string() + " ● nas",
                "  label ○ web (offline)",
                "  ---",
                "  action " + t + id_of(9).to_string() + " old-box",
                "submenu Internet through",
                "  [ ] exit 0 Directly (no exit)",
                "  [x] exit 1 Any exit that is there",
                "  [ ] exit 2 nas",
                "---",
                "[x] autostart Start when I sign in",
                "[x] keep-running Keep running in the tray when the window is closed",
                "[ ] notify Notify me when a machine goes offline or comes back",
                "---",
                "action open Open Quorvel",
                "action settings Settings",
                "action quit Quit Quorvel",
            }));
  EXPECT_EQ(menu.tooltip, "Quorvel\nHome: connected");
  EXPECT_FALSE(menu.offline);
}

TEST(TrayMenu, OutsideTheConnectedPhaseMachinesHaveNoDotsAndTheLineTellsThePhase) {
  struct Case {
    SessionPhase phase;
    std::string line;
    bool device_line;
  };
  // All seven phases here count as offline. Only connecting and reconnecting keep the network name
  // and the device line; the reasons "lost" and "no" do not reach the status line.
  const Case cases[] = {
      {{SessionPhase::NotInNetwork{}}, "Not in a network", false},
      {{SessionPhase::Joining{}}, "Joining…", false},
      {{SessionPhase::EmailCode{"a@b.c", std::nullopt}}, "Joining…", false},
      {{SessionPhase::Connecting{}}, "Home: connecting…", true},
      {{SessionPhase::Reconnecting{"lost"}}, "Home: reconnecting", true},
      {{SessionPhase::JoinFailed{"no"}}, "Not in a network", false},
      {{SessionPhase::MembershipEnded{}}, "Not in a network", false},
  };
  for (const Case& each : cases) {
    TrayMenuFacts facts = connected_facts();
    facts.phase = each.phase;
    // The two online flags differ, yet the expected entries have no dots, no "(offline)" and no
    // count in the title.
    facts.machines = {machine(1, "nas", true), machine(2, "db", false, false)};
    const TrayMenu menu = build_tray_menu(facts);
    const std::vector<std::string> lines = lines_of(menu.items);
    EXPECT_EQ(lines[0], "label " + each.line);
    // Compares two truths, so a device line in a phase that must not have one fails too.
    EXPECT_EQ(lines[1] == "label This device: laptop", each.device_line) << each.line;
    EXPECT_EQ(menu.tooltip, "Quorvel\n" + each.line);
    EXPECT_TRUE(menu.offline);
    const Submenu* machines = submenu(menu, "Machines");
    ASSERT_NE(machines, nullptr);
    EXPECT_EQ(machines->title, "Machines");
    EXPECT_EQ(lines_of(machines->items),
              (std::vector<std::string>{"action terminal " + id_of(1).to_string() + " nas",
                                        "label db (no shell access)"}));
  }
  // A network without a name known yet: the word alone.
  TrayMenuFacts facts = connected_facts();
  facts.network_name.reset();
  EXPECT_EQ(tray_status_line(facts), "Connected");
}

TEST(TrayMenu, ALongListEndsInShowAllMachinesAndOptionalPartsStayAway) {
  TrayMenuFacts facts = connected_facts();
  for (std::uint8_t n = 0; n < 30; ++n) {
    // Names run from m100 to m129, all of one length, so text order and number order are the same.
    facts.machines.push_back(machine(n, "m" + std::to_string(100 + n), true));
  }
  facts.exit_choices = {{"off", "Directly (no exit)"}};
  const TrayMenu menu = build_tray_menu(facts);
  const Submenu* machines = submenu(menu, "Machines");
  ASSERT_NE(machines, nullptr);
  EXPECT_EQ(machines->title, "Machines (30 of 30 online)");
  // 25 machines, a separator and the closing action make 27; the title still counts all 30.
  ASSERT_EQ(machines->items.size(), 27u);
  EXPECT_EQ(lines_of(machines->items)[24], "action terminal " + id_of(24).to_string() + " ● m124");
  EXPECT_EQ(lines_of(machines->items)[25], "---");
  EXPECT_EQ(lines_of(machines->items)[26], "action machines Show all machines");
  // One exit choice: no submenu; no tray: no keep-running switch.
  EXPECT_EQ(submenu(menu, "Internet through"), nullptr);
  for (const std::string& line : lines_of(menu.items)) {
    EXPECT_FALSE(line.contains("keep-running")) << line;
  }
  // No machines and no hosts: no submenu at all.
  EXPECT_EQ(submenu(build_tray_menu(connected_facts()), "Machines"), nullptr);
}

TEST(TrayMenu, OnlyKindsActionsAndPayloadsMakeTheShape) {
  TrayMenuFacts facts = connected_facts();
  facts.machines = {machine(1, "nas", true)};
  facts.exit_choices = {{"off", "Directly (no exit)"}, {"any", "Any exit that is there"}};
  const std::vector<TrayMenuItem> base = build_tray_menu(facts).items;

  // Texts and check marks change in place.
  TrayMenuFacts renamed = facts;
  renamed.network_name = "Office";
  renamed.machines[0].name = "storage";
  // Exit ids are positions, so the exit in use affects only check marks.
  renamed.exit_in_use = "any";
  renamed.notify = true;
  EXPECT_TRUE(menus_have_same_shape(base, build_tray_menu(renamed).items));

  const std::function<void(TrayMenuFacts&)> reshaped[] = {
      // Another machine behind the same place.
      [](TrayMenuFacts& f) { f.machines[0].id = id_of(2); },
      // Its entry turns from an action into a label.
      [](TrayMenuFacts& f) { f.machines[0].online = false; },
      [](TrayMenuFacts& f) { f.machines.push_back(machine(2, "db", true)); },
      [](TrayMenuFacts& f) { f.exit_choices.push_back({"x", "x"}); },
      [](TrayMenuFacts& f) { f.tray_available = true; },
  };
  for (const auto& change : reshaped) {
    // Each change starts from a fresh copy, so it alone must alter the shape.
    TrayMenuFacts changed = facts;
    change(changed);
    EXPECT_FALSE(menus_have_same_shape(base, build_tray_menu(changed).items));
  }
}

TEST(TrayMenu, TheMachinesAreTheOtherAgentsWithTheirShellAccess) {
  const auto device = [](std::uint8_t n, std::string name, proto::DeviceKind kind,
                         std::uint8_t access) {
    proto::Device d;
    d.id = id_of(n);
    d.name = std::move(name);
    d.kind = kind;
    // Odd numbers are online, even ones offline.
    d.online = n % 2 == 1;
    // Access reaches the session as text, so tray_machines() has to tell shell access from that.
    d.access = mesh::device_access_text(proto::Permissions{access});
    return d;
  };
  const std::uint8_t shell = proto::Permissions::bit_of(proto::Permission::Shell);
  const std::uint8_t read = proto::Permissions::bit_of(proto::Permission::Read);
  SessionState session;
  session.devices = SharedList<proto::Device>({
      device(1, "nas", proto::DeviceKind::Agent, shell | read),
      device(2, "db", proto::DeviceKind::Agent, read),
      device(3, "ann-laptop", proto::DeviceKind::Client, shell),
      device(5, "this-one", proto::DeviceKind::Agent, shell),
  });
  // ann-laptop is left out as a client and this-one because its id is the one passed in, though
  // both have shell access. db stays, offline and without shell access.
  EXPECT_EQ(tray_machines(session, id_of(5)),
            (std::vector<TrayMachine>{machine(1, "nas", true), machine(2, "db", false, false)}));
}

} // namespace
} // namespace quorvel::desktop
