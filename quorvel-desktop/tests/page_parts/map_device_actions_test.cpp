/*
 * Checks which action buttons the map offers for a device, what each click queues, and how the
 * activity page takes the two log commands. The fixture holds an AppState whose session supplies
 * the private address and the allowed ports; tests fill these, draw a frame, then read the painted
 * labels or the queued commands. The last test draws nothing: it hands commands straight to
 * take_command and looks at the chosen page and filter.
 */
#include "quorvel/desktop/page_parts/map_device_actions.h"

#include "quorvel/desktop/activity/activity_page.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quorvel::desktop {
namespace {

// Filter for labels(): a painted text outside this set is dropped, so the row tests do not notice
// a new button until its label is added here. The copy label must match the address that
// give_address() assigns.
const std::set<std::string> ROW_LABELS = {"Terminal",  "Files",        "Screen",         "Ports",
                                          "View logs", "Access rules", "Copy 100.64.0.9"};

// Each call makes a new key pair, so a second call gives the id of another machine.
crypto::EndpointId usable_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

// Its y is not below the field's prime: no Ed25519 key has these bytes.
crypto::EndpointId unusable_id() {
  // With the sign bit taken off, these bytes read as y = 2^255 - 1, while the prime is 2^255 - 19.
  crypto::EndpointId::Array bytes;
  bytes.fill(0xff);
  return crypto::EndpointId(bytes);
}

// The name is "db" for each device built here, which lets the expected commands be written out; a
// null access means a record without any permission text.
proto::Device device(proto::DeviceKind kind, bool online, std::optional<std::string> access,
                     crypto::EndpointId id) {
  proto::Device device;
  device.id = id;
  device.name = "db";
  device.kind = kind;
  device.online = online;
  device.access = std::move(access);
  return device;
}

struct MapActionsTest : ::testing::Test {
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  std::optional<std::string> notice;
  testing::HeadlessUi ui{ImVec2(1200, 300)};

  void give_address(const crypto::EndpointId& id) {
    proto::PeerMap map;
    map.me.id = crypto::EndpointId(crypto::EndpointId::Array{1});
    map.me.v4 = proto::Ipv4Address{{100, 64, 0, 1}};
    map.peers.push_back(
        proto::Peer{.id = id, .name = "db", .v4 = proto::Ipv4Address{{100, 64, 0, 9}}});
    state.session.peer_map = std::make_shared<const proto::PeerMap>(std::move(map));
  }
  // Replaces the whole list with one entry, so ports given earlier to another id are gone.
  void give_ports(const crypto::EndpointId& id, proto::PortRanges ranges) {
    state.session.allowed_ports =
        std::make_shared<const AllowedPorts>(AllowedPorts{{id, std::move(ranges)}});
  }
  // The returned function refers to the caller's device and to the fixture, so the device must
  // outlive the frames drawn with it.
  std::function<void()> page(const proto::Device& shown, bool admin) {
    return [this, &shown, admin] {
      draw_map_device_actions({.device = shown, .state = state, .notice = notice, .admin = admin});
    };
  }
  // The row's buttons as painted, left to right.
  std::vector<std::string> labels(const proto::Device& shown, bool admin) {
    ui.frame(page(shown, admin));
    std::vector<std::string> out;
    // Repeats are kept, so a button painted twice fails the comparison just as a missing one does.
    for (const testing::DrawnText& text : ui.texts()) {
      if (ROW_LABELS.contains(text.text)) {
        out.push_back(text.text);
      }
    }
    return out;
  }
  void click(const std::string& label, const proto::Device& shown, bool admin) {
    ui.frame(page(shown, admin));
    const auto text = ui.find_text(label);
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_TRUE(text) << label;
    ui.click(ImVec2((text->min.x + text->max.x) / 2, (text->min.y + text->max.y) / 2),
             page(shown, admin));
  }
};

TEST_F(MapActionsTest, TheRowOffersWhatThisComputerMayDoInItsOrder) {
  using K = proto::DeviceKind;
  const std::string all = "exec, shell, read, write, screen, device, usb";
  const crypto::EndpointId id = usable_id();
  struct Case {
    const char* name;
    proto::Device device;
    bool admin;
    bool address;
    std::optional<proto::PortRanges> ports;
    std::vector<std::string> labels;
  };
  // Terminal goes with shell, Files with read, Screen with screen. A client device, an offline
  // machine and an unusable key each lose these three and Ports, but keep the copy button. Ports
  // needs a range that survives normalising: {0, 80} begins at 0 and {90, 10} ends before it
  // begins, so neither counts. It does not need a private address, as the row with ports 1 to
  // 65535 shows. Logs and access rules follow the admin flag alone.
  const Case cases[] = {
      {"an online machine with every permission, on an admin's device",
       device(K::Agent, true, all, id),
       true,
       true,
       proto::PortRanges{{22, 22}},
       {"Terminal", "Files", "Screen", "Ports", "Copy 100.64.0.9", "View logs", "Access rules"}},
      {"a client device",
       device(K::Client, true, all, id),
       true,
       true,
       proto::PortRanges{{22, 22}},
       {"Copy 100.64.0.9", "View logs", "Access rules"}},
      {"an offline machine",
       device(K::Agent, false, all, id),
       false,
       true,
       proto::PortRanges{{22, 22}},
       {"Copy 100.64.0.9"}},
      {"read but not shell",
       device(K::Agent, true, "read", id),
       false,
       true,
       std::nullopt,
       {"Files", "Copy 100.64.0.9"}},
      {"ranges that normalise to none",
       device(K::Agent, true, "shell", id),
       false,
       true,
       proto::PortRanges{{0, 80}, {90, 10}},
       {"Terminal", "Copy 100.64.0.9"}},
      {"no private address, a member's device",
       device(K::Agent, true, "screen", id),
       false,
       false,
       proto::PortRanges{{1, 65535}},
       {"Screen", "Ports"}},
      {"an id that is no usable key",
       device(K::Agent, true, all, unusable_id()),
       true,
       true,
       proto::PortRanges{{22, 22}},
       {"Copy 100.64.0.9", "View logs", "Access rules"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are dropped so that nothing from the row before leaks into this one; a case without an
    // address or ports is then drawn with null pointers.
    state.session.peer_map.reset();
    state.session.allowed_ports.reset();
    if (c.address) {
      give_address(c.device.id);
    }
    if (c.ports) {
      give_ports(c.device.id, *c.ports);
    }
    EXPECT_EQ(labels(c.device, c.admin), c.labels);
  }
}

TEST_F(MapActionsTest, PortsWaitForTheListOfAllowancesAndTakeOnlyThisMachinesEntries) {
  const crypto::EndpointId id = usable_id();
  const proto::Device machine = device(proto::DeviceKind::Agent, true, std::nullopt, id);
  // Neither a port list nor a peer map has been set yet, and the device has no access text, so no
  // button is left to draw.
  EXPECT_EQ(labels(machine, false), std::vector<std::string>{});
  // Another machine's ports open nothing here; an empty entry for this one neither.
  state.session.allowed_ports =
      std::make_shared<const AllowedPorts>(AllowedPorts{{usable_id(), {{22, 22}}}, {id, {}}});
  EXPECT_EQ(labels(machine, false), std::vector<std::string>{});
  // This machine has two entries here, the empty one first and a stranger's in between. A search
  // that stopped at the first match would hide the button.
  state.session.allowed_ports = std::make_shared<const AllowedPorts>(
      AllowedPorts{{id, {}}, {usable_id(), {{22, 22}}}, {id, {{8000, 8100}}}});
  EXPECT_EQ(labels(machine, false), std::vector<std::string>{"Ports"});
}

TEST_F(MapActionsTest, EachClickQueuesOneCommandAndTheCopyPutsTheAddressAloneOnTheClipboard) {
  const std::string all = "exec, shell, read, write, screen, device, usb";
  const crypto::EndpointId id = usable_id();
  const proto::Device machine = device(proto::DeviceKind::Agent, true, all, id);
  give_address(id);
  give_ports(id, {{22, 22}});
  struct Case {
    std::string label;
    AppCommand command;
  };
  // The payloads differ: terminal, files and screen carry the name and the id, Ports only the id,
  // and the logs only the name.
  const Case cases[] = {
      {"Terminal", command::OpenTerminal{"db", std::nullopt, id}},
      {"Files", command::OpenFiles{"db", id}},
      {"Screen", command::OpenScreen{"db", id}},
      {"Ports", command::AddPortFor{id}},
      {"View logs", command::ShowMachineLogs{"db"}},
      {"Access rules", command::ShowPage{Page::Access}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The queue lives in the state across clicks, so it is emptied first. The check compares the
    // whole queue, so a second command from the same click fails too.
    state.commands.clear();
    click(c.label, machine, true);
    EXPECT_EQ(state.commands, AppCommands{c.command});
  }

  // The same label leads elsewhere for a client device: ShowDeviceLogs instead of ShowMachineLogs.
  const proto::Device client = device(proto::DeviceKind::Client, true, all, id);
  state.commands.clear();
  click("View logs", client, true);
  EXPECT_EQ(state.commands, AppCommands{command::ShowDeviceLogs{"db"}});

  state.commands.clear();
  // An older notice is put in place to show that copying overwrites it.
  notice = "Saved the tags";
  click("Copy 100.64.0.9", machine, true);
  EXPECT_TRUE(state.commands.empty());
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "100.64.0.9");
  EXPECT_EQ(notice, "Copied 100.64.0.9");
}

TEST(MachineLogsCommands, OnlyAnAdminsDeviceShowsTheLogsOfAMachineOrADevice) {
  struct Case {
    const char* name;
    std::optional<proto::MemberRole> role;
    bool shown;
  };
  const Case cases[] = {
      {"this device's record not known", std::nullopt, false},
      {"a member's device", proto::MemberRole::Member, false},
      {"an admin's device", proto::MemberRole::Admin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state{
        .here = HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
    // Without a role this_device stays empty, and the commands must then be refused just as for a
    // member.
    if (c.role) {
      state.session.this_device = proto::Device{};
      state.session.this_device->role = *c.role;
    }
    PageChoice shown;
    std::vector<Host> saved;
    PageContext context{state, shown, saved, crypto::EndpointId{}};
    ActivityPage page;
    command::ShowMachineLogs machine{"nas"};
    take_command(page, machine, context);
    // Both sides are booleans, so one line covers both outcomes: a refused command must leave the
    // page unchosen and, below, the filter unset.
    EXPECT_EQ(shown.current == Page::Activity, c.shown);
    EXPECT_EQ(page.model.filter.place == ActivityPlace{ActivityPlace::Machine{"nas"}}, c.shown);
    // Moves off the activity page; otherwise the next check would pass on the page the first
    // command had chosen.
    shown.current = Page::Machines;
    command::ShowDeviceLogs client{"ada-phone"};
    take_command(page, client, context);
    EXPECT_EQ(shown.current == Page::Activity, c.shown);
    EXPECT_EQ(page.model.filter.by == ActivityBy{ActivityBy::Device{"ada-phone"}}, c.shown);
  }
}

} // namespace
} // namespace quorvel::desktop
