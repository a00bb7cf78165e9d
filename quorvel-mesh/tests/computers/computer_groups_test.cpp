/*
 * Checks how devices are gathered into computers for display. A host name is first cut to a short
 * name, which together with system and architecture decides whether two devices are one computer.
 * Grouping then also looks at the owner and at the part a device plays there: app, network service
 * or command line. The last test covers the sentence on how many machines a person can use.
 */
#include "quorvel/mesh/computers/computer_groups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::Device;
using proto::DeviceKind;

// The defaults describe a seen Linux client of one owner, so two specs that differ just in name
// and host suffix can group, and a case spells out what should keep them apart.
struct Spec {
  const char* name;
  const char* host;
  std::optional<std::string> user = "ann@example.org";
  bool seen = true;
  DeviceKind kind = DeviceKind::Client;
  const char* os = "linux";
  const char* arch = "x86_64";
};

Device make(const Spec& spec) {
  Device device;
  device.name = spec.name;
  device.kind = spec.kind;
  device.user = spec.user;
  device.info = {spec.host, spec.os, spec.arch, "1.0"};
  // An unseen device keeps `last_seen_ms` as it was built; the never-seen app case depends on that
  // difference.
  if (spec.seen) {
    device.last_seen_ms = 1;
  }
  return device;
}

// Each entry as its name and the names of its devices, in order.
using Shown = std::vector<std::pair<std::string, std::vector<std::string>>>;

Shown grouped(const std::vector<Spec>& specs) {
  std::vector<Device> devices;
  for (const Spec& spec : specs) {
    devices.push_back(make(spec));
  }
  // Pointers are taken in a second loop because `push_back` in the first may move the devices and
  // leave earlier addresses dangling. They point into a local vector, so names are copied out
  // before returning.
  std::vector<const Device*> pointers;
  for (const Device& device : devices) {
    pointers.push_back(&device);
  }
  Shown shown;
  for (const ComputerEntry& entry : group_into_computers(pointers)) {
    std::vector<std::string> names;
    for (const Device* device : entry.devices) {
      names.push_back(device->name);
    }
    shown.emplace_back(entry.name, std::move(names));
  }
  return shown;
}

TEST(ComputerGroups, ShortNames) {
  struct Case {
    const char* host;
    DeviceKind kind;
    const char* expected;
  };
  // The suffix goes before the cut at the first dot: "Laptop.example.org-cli" becomes
  // "Laptop.example.org", then "Laptop". An IP address is kept whole, but "10.0.0.5.lan" is not
  // one and is cut to "10". A leading dot would leave nothing before the cut, so ".hidden.lan"
  // stays.
  const Case cases[] = {
      {"laptop", DeviceKind::Client, "laptop"},
      {"laptop-network", DeviceKind::Client, "laptop"},
      {"laptop-cli", DeviceKind::Client, "laptop"},
      // The network service's suffix is looked for first, and only one goes.
      {"laptop-cli-network", DeviceKind::Client, "laptop-cli"},
      {"-network", DeviceKind::Client, ""},
      {"Laptop.example.org-cli", DeviceKind::Client, "Laptop"},
      // A machine's host name keeps its suffixes.
      {"nas-cli", DeviceKind::Agent, "nas-cli"},
      {"nas.lan", DeviceKind::Agent, "nas"},
      {"10.0.0.5", DeviceKind::Client, "10.0.0.5"},
      {"10.0.0.5-cli", DeviceKind::Client, "10.0.0.5"},
      {"::ffff:10.0.0.5", DeviceKind::Client, "::ffff:10.0.0.5"},
      {"::1", DeviceKind::Client, "::1"},
      {".hidden.lan", DeviceKind::Client, ".hidden.lan"},
      {"10.0.0.5.lan", DeviceKind::Client, "10"},
  };
  for (const Case& c : cases) {
    Device device;
    device.kind = c.kind;
    device.info.hostname = c.host;
    EXPECT_EQ(computer_short_name(device), c.expected) << c.host;
  }
}

TEST(ComputerGroups, TheSameComputerIgnoresCaseButNotSystemOrArchitecture) {
  const Device laptop = make({"a", "Laptop.example.org"});
  EXPECT_TRUE(is_same_computer(laptop, make({"b", "laptop-cli"})));
  EXPECT_FALSE(
      is_same_computer(laptop, make({"b", "laptop", {}, true, DeviceKind::Client, "windows"})));
  EXPECT_FALSE(is_same_computer(
      laptop, make({"b", "laptop", {}, true, DeviceKind::Client, "linux", "aarch64"})));
  EXPECT_FALSE(is_same_computer(laptop, make({"b", "laptops"})));
}

TEST(ComputerGroups, Grouping) {
  struct Case {
    const char* name;
    std::vector<Spec> devices;
    Shown expected;
  };
  const std::optional<std::string> bob = "bob@example.org";
  // A group is named by the short name of its first device, a device standing alone by its own
  // name. With two apps nothing tells which one the network service belongs to, so all three stand
  // alone, in the order of their parts: app-1, app-2, then ann-net, though ann-net was given
  // second.
  const Case cases[] = {
      {"app, network service and command line make one computer, in that order",
       {{"ann-cli", "laptop-cli"}, {"ann-net", "laptop-network"}, {"ann-app", "laptop"}},
       {{"laptop", {"ann-app", "ann-net", "ann-cli"}}}},
      {"the short name cuts at the first dot and ignores case",
       {{"ann-app", "Laptop.example.org"}, {"ann-cli", "laptop-cli"}},
       {{"Laptop", {"ann-app", "ann-cli"}}}},
      {"a never-seen app ranks with the command line, so both stand alone",
       {{"ann-new", "laptop", "ann@example.org", false}, {"ann-cli", "laptop-cli"}},
       {{"ann-new", {"ann-new"}}, {"ann-cli", {"ann-cli"}}}},
      {"two apps on one computer stand alone, with the network service",
       {{"app-1", "laptop"}, {"ann-net", "laptop-network"}, {"app-2", "laptop"}},
       {{"app-1", {"app-1"}}, {"app-2", {"app-2"}}, {"ann-net", {"ann-net"}}}},
      {"devices without an owner never group",
       {{"one", "laptop", std::nullopt}, {"two", "laptop-cli", std::nullopt}},
       {{"one", {"one"}}, {"two", {"two"}}}},
      {"devices of different owners never group",
       {{"ann-app", "laptop"}, {"bob-cli", "laptop-cli", bob}},
       {{"ann-app", {"ann-app"}}, {"bob-cli", {"bob-cli"}}}},
      {"machines are left out; groups keep the order they were made in",
       {{"nas", "nas", std::nullopt, true, DeviceKind::Agent},
        {"bob-app", "desk", bob},
        {"ann-app", "laptop"},
        {"bob-cli", "desk-cli", bob}},
       {{"desk", {"bob-app", "bob-cli"}}, {"ann-app", {"ann-app"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grouped(c.devices), c.expected) << c.name;
  }
}

TEST(ComputerGroups, WhatAPersonCanUse) {
  struct Case {
    std::size_t usable;
    std::size_t machines;
    const char* text;
  };
  // None usable comes before "all", so 0 of 0 reads "no machine", and 1 of 1 keeps the plain
  // singular.
  const Case cases[] = {
      {0, 0, "Can use no machine"}, {0, 3, "Can use no machine"}, {1, 1, "Can use 1 machine"},
      {1, 3, "Can use 1 machine"},  {2, 3, "Can use 2 machines"}, {3, 3, "Can use all 3 machines"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usable_machines_text(c.usable, c.machines), c.text) << c.usable << "/" << c.machines;
  }
}

} // namespace
} // namespace quorvel::mesh
