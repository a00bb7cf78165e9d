/*
 * Checks how the device list of the control plane and the signed rules become the one list a
 * person sees. One group of helpers builds the rules and their directory, another the control
 * plane's records, and the two disagree on names, tags and rights, so a wrong value shows which
 * side it came from. The tests then vary who looks, whether a directory is at hand and what state
 * the rules keeper is in, which decides whether a merge happens at all. Where a merge depends on
 * the time, it is given a fixed one.
 */
#include "quorvel/mesh/network_view/device_list.h"

#include "quorvel/mesh/rules/check_code.h"

#include "../rules_fixture.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::device_list_test {
namespace {

using proto::Device;
using proto::DeviceKind;
using proto::DeviceStatus;
using proto::MemberRole;
using proto::Selector;
using testing::id_of;

// In milliseconds, like the renewal and last-seen times that are set from it.
constexpr std::uint64_t NOW = 1'700'000'000'000;
// Rights are bits: bit 1 shows as "shell" and bit 2 as "read". Bit 0, used below only as part of
// 0x81, shows as "exec".
constexpr std::uint8_t SHELL = 1 << 1;
constexpr std::uint8_t READ = 1 << 2;

const EndpointId LAPTOP = id_of(1);
const EndpointId WEB = id_of(2);
const EndpointId DB = id_of(3);
const EndpointId ALPHA = id_of(4);
const EndpointId NAMELESS = id_of(5);
const EndpointId BACKUP = id_of(6);
const EndpointId NAMELESS_UNLISTED = id_of(7);
// Listed by the control plane but not by the rules, the reverse of BACKUP.
const EndpointId STRANGER = id_of(9);

Member member(EndpointId id, std::string name, proto::Place place,
              std::optional<std::uint32_t> owner = std::nullopt,
              std::vector<std::string> tags = {}) {
  Member m;
  m.id = id;
  m.name = std::move(name);
  m.place = place;
  // Every owned device is recorded as Admin, even "alpha", whose owner Bob is a plain member. The
  // first test expects Member for it, so the role shown has to come from the owner's entry in
  // `people`, not from this field.
  m.role = owner ? MemberRole::Admin : MemberRole::Member;
  m.owner = owner;
  m.tags = std::move(tags);
  // Renewed at the very time of the merge, so no device is too old unless a test moves this back.
  m.renewed_ms = NOW;
  return m;
}

// Ann (1, an admin) owns the laptop, Bob (2, a member) the app "alpha"; machines "Web", "db",
// one without a name, and "backup", which the control plane does not list, as it does not list
// a second machine without a name.
Document office() {
  Document document;
  document.people = {{1, MemberRole::Admin}, {2, MemberRole::Member}};
  // The laptop has to stay first: the case of the expired device changes `devices[0]`.
  document.devices = {
      member(LAPTOP, "laptop", proto::Place::App, 1),
      member(WEB, "Web", proto::Place::Machine, std::nullopt, {"web"}),
      member(DB, "db", proto::Place::Machine, std::nullopt, {"db"}),
      member(ALPHA, "alpha", proto::Place::App, 2),
      member(NAMELESS, "", proto::Place::Machine),
      member(BACKUP, "backup", proto::Place::Machine, std::nullopt, {"web"}),
      member(NAMELESS_UNLISTED, "", proto::Place::Machine),
  };
  // Each entry has a number, who may connect, to what, and the rights as bits. Rights from several
  // matching entries add up.
  document.access = {
      {1, {{Selector::Any{}}, {Selector::Tag{"web"}}, {SHELL}}},
      {2, {{Selector::Role{MemberRole::Admin}}, {Selector::Tag{"db"}}, {READ}}},
      // The rules name people by number; bits beyond the seven permissions never show.
      {3, {{Selector::User{"#1"}}, {Selector::Device{"db"}}, {0x81}}},
  };
  return document;
}

// The numbers are those of the people in office(); through them an owner's number leads to an
// e-mail address.
Directory office_people() {
  Directory directory;
  directory.people = {{1, "ann@example.org", "Ann", 0}, {2, "bob@example.org", "Bob", 0}};
  return directory;
}

// Without a directory the rules are still complete, but owners are known by number only.
Known known_of(Document document, std::optional<Directory> directory) {
  Known known;
  proto::SignedHeader newest;
  newest.header.number = 1;
  known.headers = {newest};
  known.document = std::move(document);
  known.directory = std::move(directory);
  return known;
}

// What the control plane says of a device: its live state, and its own view of who it is,
// which the rules override.
Device listed(EndpointId id, std::string name, DeviceKind kind) {
  Device device;
  device.id = id;
  device.name = std::move(name);
  device.kind = kind;
  // From here on the role, tags, rights and user contradict the rules for most devices, so a value
  // that slips through the merge is noticed.
  device.role = MemberRole::Admin;
  // Built from the name the control plane uses. "host-web-control" on a device shown as "Web" thus
  // proves that the host details are the control plane's. The parameter has been moved from, so
  // the name is read from the record.
  device.info = {"host-" + device.name, "linux", "x86_64", "1.0"};
  device.online = true;
  device.last_seen_ms = NOW - 5;
  device.addrs.direct = {"192.0.2.1:7"};
  device.tags = {"from-control"};
  device.access = "exec";
  device.user = "control@example.org";
  return device;
}

// Neither machines first nor sorted by name, so a merge that just kept this order would fail.
std::vector<Device> control_list() {
  return {listed(DB, "db-control", DeviceKind::Agent), listed(LAPTOP, "laptop", DeviceKind::Client),
          listed(STRANGER, "stranger", DeviceKind::Client),
          listed(WEB, "web-control", DeviceKind::Agent),
          listed(NAMELESS, "nameless-control", DeviceKind::Agent)};
}

// Keeps the order, so one comparison checks both who is listed and how the list is sorted.
std::vector<std::string> names_of(const std::vector<Device>& devices) {
  std::vector<std::string> names;
  for (const Device& device : devices) {
    names.push_back(device.name);
  }
  return names;
}

// The result refers into `devices`, so the list must outlive it and must not be empty. An unknown
// name is recorded as a failure, and the first device is returned to let the test go on.
const Device& named(const std::vector<Device>& devices, const std::string& name) {
  for (const Device& device : devices) {
    if (device.name == name) {
      return device;
    }
  }
  ADD_FAILURE() << "no device " << name;
  return devices.front();
}

TEST(DeviceList, TheRulesDecideWhoADeviceIsAndTheControlPlaneHowItIsDoing) {
  const Known rules = known_of(office(), office_people());
  const std::vector<Device> view = list_devices_for_view(rules, control_list(), LAPTOP, NOW);
  // A device without a name in the rules shows its check code, not the control plane's
  // "nameless-control". Seven devices in the rules and the stranger make eight; the nameless
  // machine that the control plane does not list is left out, which leaves seven.
  const std::string nameless = format_check_code(NAMELESS.bytes());

  // Machines first, then by bytes: the check code's capitals and "Web" before "backup", "db".
  EXPECT_EQ(names_of(view), (std::vector<std::string>{nameless, "Web", "backup", "db", "alpha",
                                                      "laptop", "stranger"}));

  const Device& web = named(view, "Web");
  EXPECT_EQ(web.id, WEB);
  EXPECT_EQ(web.role, MemberRole::Member);
  EXPECT_EQ(web.tags, (std::vector<std::string>{"web"}));
  EXPECT_EQ(web.info.hostname, "host-web-control");
  EXPECT_TRUE(web.online);
  EXPECT_EQ(web.last_seen_ms, NOW - 5);
  EXPECT_EQ(web.addrs.direct, (std::vector<std::string>{"192.0.2.1:7"}));
  EXPECT_EQ(web.access, "shell");
  EXPECT_EQ(web.status, DeviceStatus::Active);
  EXPECT_EQ(web.user, std::nullopt);

  // Ann is an admin, so the second entry gives read. The third names her by number and gives 0x81:
  // bit 0 is exec, and bit 7 is dropped.
  EXPECT_EQ(named(view, "db").access, "exec, read");
  // No entry reaches this machine, as it has no tag and is not the device "db".
  EXPECT_EQ(named(view, nameless).access, std::nullopt);
  EXPECT_EQ(named(view, nameless).info.hostname, "host-nameless-control");

  // Found by the rules: the owner by e-mail from the directory, and no rights on a person's
  // device.
  const Device& laptop = named(view, "laptop");
  EXPECT_EQ(laptop.user, "ann@example.org");
  EXPECT_EQ(laptop.role, MemberRole::Admin);
  EXPECT_EQ(laptop.tags, std::vector<std::string>{});
  EXPECT_EQ(laptop.access, std::nullopt);

  // Only the control plane lists it: waiting, without tags or rights, the rest as given.
  Device stranger = listed(STRANGER, "stranger", DeviceKind::Client);
  stranger.role = MemberRole::Member;
  stranger.tags.clear();
  stranger.access.reset();
  stranger.status = DeviceStatus::Pending;
  // Compares the whole record, so a change to any other field would show as well.
  EXPECT_EQ(named(view, "stranger"), stranger);

  // Only the rules list them: everything from the rules, nothing live.
  const Device& backup = named(view, "backup");
  EXPECT_EQ(backup.access, "shell");
  EXPECT_FALSE(backup.online);
  EXPECT_EQ(backup.info, proto::DeviceInfo{});
  EXPECT_EQ(named(view, "alpha").user, "bob@example.org");
  EXPECT_EQ(named(view, "alpha").role, MemberRole::Member);
}

TEST(DeviceList, WhoLooksDecidesWhatIsAddedAndWhatRightsShow) {
  struct Case {
    const char* name;
    EndpointId own;
    // Changes the rules before the merge.
    void (*change)(Document&);
    bool rules_only_added;
    bool rights_shown;
  };
  const Case cases[] = {
      {"an active person's device", LAPTOP, [](Document&) {}, true, true},
      {"a machine looks", WEB, [](Document&) {}, true, false},
      {"a device that the rules do not list", STRANGER, [](Document&) {}, false, false},
      {"an expired device", LAPTOP,
       [](Document& d) {
         // The limit is 60 seconds, or 60,000 ms, and the renewal lies 61,000 ms back, so the
         // laptop is one second too old. As it is the device that looks, it loses both the rights
         // and the devices that only the rules list.
         d.settings.max_device_age_secs = 60;
         d.devices[0].renewed_ms = NOW - 61'000;
       },
       false, false},
      {"rules without access rules", LAPTOP, [](Document& d) { d.access.clear(); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document = office();
    c.change(document);
    const std::vector<Device> view =
        list_devices_for_view(known_of(document, office_people()), control_list(), c.own, NOW);
    bool backup = false;
    for (const Device& device : view) {
      backup = backup || device.id == BACKUP;
      if (!c.rights_shown) {
        EXPECT_EQ(device.access, std::nullopt) << device.name;
      }
    }
    EXPECT_EQ(backup, c.rules_only_added);
    // Five is the length of control_list(); the two more are "backup" and "alpha".
    EXPECT_EQ(view.size(), c.rules_only_added ? 7u : 5u);
    // The loop checks only that rights are absent, so without this a merge that never showed them
    // would pass.
    if (c.rights_shown) {
      EXPECT_EQ(named(view, "Web").access, "shell");
    }
  }
}

TEST(DeviceList, OwnersAreShownByEMailOnlyWhereTheDirectorySaysWho) {
  struct Case {
    const char* user;
    const char* shown;
  };
  // A person is found by "#", an optional plus sign and digits, so "#+7" and "#007" both mean 7.
  // Other text comes back unchanged, and so does "#8", a proper number the directory lacks.
  // "#4294967296" is one above the largest 32-bit number.
  const Case cases[] = {
      {"#7", "gil@example.org"},
      {"#+7", "gil@example.org"},
      {"#007", "gil@example.org"},
      {"#8", "#8"},
      {"#abc", "#abc"},
      {"#", "#"},
      {"#+", "#+"},
      {"#-7", "#-7"},
      {"#7 ", "#7 "},
      {"#4294967296", "#4294967296"},
      {"7", "7"},
  };
  Directory directory;
  directory.people = {{7, "gil@example.org", "Gil", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(owner_text(c.user, directory), c.shown) << c.user;
    // With no directory even "#7" stays as it is.
    EXPECT_EQ(owner_text(c.user, std::nullopt), c.user) << c.user;
  }
}

TEST(DeviceList, WithoutTheDirectoryTheControlPlaneNamesTheOwnerOfListedDevicesOnly) {
  const std::vector<Device> view =
      list_devices_for_view(known_of(office(), std::nullopt), control_list(), LAPTOP, NOW);
  EXPECT_EQ(named(view, "laptop").user, "control@example.org");
  // Known only to the rules: a number says nothing to a person.
  EXPECT_EQ(named(view, "alpha").user, std::nullopt);
  // The rules give the machine no owner, whatever the control plane says.
  EXPECT_EQ(named(view, "Web").user, std::nullopt);
}

TEST(DeviceList, TheKeepersStateChoosesTheMerge) {
  const std::vector<Device> devices = control_list();
  // The list expected when rules exist but cannot be verified: each device is pending and without
  // rights, while order, names, roles and tags stay as sent.
  std::vector<Device> waiting = devices;
  for (Device& device : waiting) {
    device.status = DeviceStatus::Pending;
    device.access.reset();
  }
  const auto rules = std::make_shared<const Known>(known_of(office(), office_people()));
  struct Case {
    const char* name;
    KeeperState state;
    std::vector<Device> expected;
  };
  // Either an anchor or a load problem is enough on its own to keep the control plane's word on
  // status and rights from being shown.
  KeeperState anchored;
  anchored.ticket_anchor = TicketAnchor{};
  KeeperState damaged;
  damaged.load_problem = "the saved rules are damaged";
  KeeperState verified;
  verified.known = rules;
  const Case cases[] = {
      {"rules not signed: as the control plane lists them", KeeperState{}, devices},
      {"only a ticket's anchor", anchored, waiting},
      {"only a load problem", damaged, waiting},
      {"verified rules", verified, list_devices_for_view(*rules, devices, LAPTOP, NOW)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_devices_for_keeper_state(c.state, devices, LAPTOP, NOW), c.expected) << c.name;
  }

  // Declared before the keeper that is given it, so it is destroyed after the keeper.
  boost::asio::thread_pool files(1);
  RulesKeeper keeper(LAPTOP, id_of(0xcc), files);
  keeper.change_state([&](KeeperState& state) { state.ticket_anchor = TicketAnchor{}; });
  // This call reads the state from the keeper and takes no time; the pending list does not depend
  // on one.
  EXPECT_EQ(list_devices_for_view_locked(keeper, devices, LAPTOP), waiting);
}

} // namespace
} // namespace quorvel::mesh::device_list_test
