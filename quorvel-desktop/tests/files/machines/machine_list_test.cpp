/*
 * Builds network devices by hand and checks what the machine list makes of them. A device becomes
 * a MachineEntry, a session together with the machines of kept panes becomes one sorted list, and
 * entries then go through the status text, the search and the choice of a lone machine. The tests
 * share no state: devices come from a helper that gives each a fresh id, so expectations compare
 * with the device's own id and not with a constant.
 */
#include "quorvel/desktop/files/machines/machine_list.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

// A new key for each call keeps ids distinct even where names differ only by case, such as "Alpha"
// and "alpha" below. The access rights are one comma-separated string, as the device reports them.
proto::Device machine(std::string name, std::string os, std::string access, bool online = true) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.info.os = std::move(os);
  device.access = std::move(access);
  device.online = online;
  return device;
}

std::vector<std::string> names_of(const std::vector<MachineEntry>& machines) {
  std::vector<std::string> names;
  for (const MachineEntry& entry : machines) {
    names.push_back(entry.name);
  }
  return names;
}

TEST(FilesMachineList, AMachinesRightsSystemAndTagsBecomeItsEntry) {
  struct Case {
    const char* name;
    std::string os;
    std::vector<std::string> tags;
    std::string access;
    std::string system_text;
    bool can_read, can_write, admin_possible, is_macos;
  };
  // The rights are read with and without a space after the comma. The Windows machine holds the
  // shell right and still gets no administrator mode, while the Mac gets none without that right,
  // so both the system and the rights count.
  const Case cases[] = {
      {"a Linux machine with tags",
       "linux",
       {"lab", "gpu"},
       "read, write, shell",
       "Linux · lab · gpu",
       true,
       true,
       true,
       false},
      {"a Windows machine never offers administrator mode",
       "windows",
       {},
       "read,shell",
       "Windows",
       true,
       false,
       false,
       false},
      {"a Mac", "macos", {"home"}, "write", "macOS · home", false, true, false, true},
      {"another system is kept as reported",
       "freebsd",
       {},
       "",
       "freebsd",
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Device device = machine("m", c.os, c.access);
    device.tags = c.tags;
    const MachineEntry entry = machine_entry_from_device(device);
    EXPECT_EQ(entry.endpoint_id, device.id);
    EXPECT_EQ(entry.system_text, c.system_text);
    EXPECT_EQ(entry.can_read, c.can_read);
    EXPECT_EQ(entry.can_write, c.can_write);
    EXPECT_EQ(entry.admin_possible, c.admin_possible);
    EXPECT_EQ(entry.is_macos, c.is_macos);
  }
}

TEST(FilesMachineList, AvailableMachinesComeFirstByNameAndKeptPanesStayReachable) {
  proto::Device client = machine("laptop", "linux", "read");
  client.kind = proto::DeviceKind::Client;
  proto::Device expired = machine("old", "linux", "read");
  expired.status = proto::DeviceStatus::Expired;
  proto::Device bad_id = machine("bad id", "linux", "read");
  bad_id.id = crypto::EndpointId{};
  const proto::Device nas = machine("nas", "linux", "read");
  SessionState session;
  // The devices are given out of order, so the result cannot pass by keeping the session's order.
  session.devices = SharedList<proto::Device>(std::vector<proto::Device>{
      machine("zeta", "linux", "read"), machine("Alpha", "linux", "read", false), client, expired,
      bad_id, machine("beta", "linux", "write"), nas, machine("alpha", "linux", "read")});
  const crypto::EndpointId gone = mesh::DeviceKey::generate()->id();
  // The first kept pane is also in the session: it must appear once, under the session's name
  // "nas" and not "nas as opened". The second is in no session entry and is added from the pane
  // alone.
  const std::vector<MachineEntry> machines =
      build_machine_list(session, {{nas.id, "nas as opened"}, {gone, "left-the-network"}});
  // Four available machines come first, then offline "Alpha" and unreadable "beta", each group by
  // name. The client, the expired device and the one with the default id are left out. The indices
  // used below rest on this order.
  EXPECT_EQ(names_of(machines), (std::vector<std::string>{"alpha", "left-the-network", "nas",
                                                          "zeta", "Alpha", "beta"}));
  const MachineEntry& outside = machines[1];
  EXPECT_EQ(outside.endpoint_id, gone);
  EXPECT_EQ(outside.system_text, "Outside your network");
  EXPECT_TRUE(outside.online && outside.can_read && outside.can_write && outside.admin_possible);
  EXPECT_EQ(machine_status_text(machines[4]), "Offline");
  EXPECT_EQ(machine_status_text(machines[5]), "You may not read files here");
  EXPECT_EQ(machine_status_text(machines[0]), std::nullopt);
}

TEST(FilesMachineList, TheSearchLooksAtTheNameThenTheSystemAndTags) {
  proto::Device device = machine("Build-Box", "linux", "read");
  device.tags = {"Rack 4"};
  const MachineEntry entry = machine_entry_from_device(device);
  struct Case {
    const char* filter;
    bool matches;
  };
  // The filter is trimmed and compared without case, then sought as one piece: "rack 4" is found
  // in the tag, but "box rack" fails although both words occur in the entry.
  const Case cases[] = {{"", true},       {"   ", true},      {" box ", true},    {"LINUX", true},
                        {"rack 4", true}, {"windows", false}, {"box rack", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(machine_matches_filter(entry, c.filter), c.matches) << '"' << c.filter << '"';
  }
}

TEST(FilesMachineList, OnlyASingleAvailableMachineIsTakenByItselfAndSmallListsHaveNoSearch) {
  const MachineEntry online{"a", {}, "Linux", true, true, false, false, false};
  MachineEntry offline = online;
  offline.online = false;
  const std::vector<MachineEntry> one{online};
  // The result points into the caller's vector, so the address is compared and the vector has to
  // outlive the pointer.
  EXPECT_EQ(only_available_machine(one), &one.front());
  EXPECT_EQ(only_available_machine({offline}), nullptr);
  EXPECT_EQ(only_available_machine({online, online}), nullptr);
  EXPECT_EQ(only_available_machine({}), nullptr);

  std::string filter = "box";
  // Nine machines keep the search text and eight clear it, so a filter cannot go on hiding rows
  // once its field is gone.
  fit_machine_filter(filter, 9);
  EXPECT_EQ(filter, "box");
  fit_machine_filter(filter, 8);
  EXPECT_EQ(filter, "");
}

} // namespace
} // namespace quorvel::desktop::files
