/*
 * Checks how a device list becomes the choices offered for a device rule, where a device's name is
 * the value and its label joins name, program and owner. The tests build devices with one helper
 * and pass them with the known people to device_rule_choices, first one at a time for the wording,
 * then several for filtering and order.
 */
#include "quorvel/desktop/session/device_choices.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::desktop {
namespace {

proto::Device device(std::string name, std::string host, std::optional<std::string> owner,
                     bool online = false, std::optional<std::uint64_t> seen = std::nullopt,
                     proto::DeviceKind kind = proto::DeviceKind::Client) {
  proto::Device made;
  made.name = std::move(name);
  made.info.hostname = std::move(host);
  made.user = std::move(owner);
  made.online = online;
  made.last_seen_ms = seen;
  made.kind = kind;
  return made;
}

TEST(DeviceRuleChoices, NameTheProgramAndWhoseItIs) {
  // Blanks around a person's name are trimmed. A name of blanks alone falls back to the id, and so
  // does an owner missing from this list, so #2 and #9 appear as they stand.
  const std::vector<PersonLabel> people{{"#1", "  Ada Lovelace "}, {"#2", "   "}};
  struct Case {
    const char* name;
    proto::Device device;
    std::string label;
  };
  // A host name ending in -cli means a command line even while online, and one ending in -network
  // a private network even if never seen. Without either suffix, a device that is online or has a
  // last_seen_ms is an App, otherwise a command line.
  const Case cases[] = {
      {"an app seen online", device("laptop", "laptop", "#1", true), "laptop · App · Ada Lovelace"},
      {"an app seen before", device("desk", "desk", "#1", false, 1000),
       "desk · App · Ada Lovelace"},
      {"never seen", device("new", "new", "#1"), "new · Command line · Ada Lovelace"},
      {"a command line online", device("cli", "box-cli", "#1", true),
       "cli · Command line · Ada Lovelace"},
      {"the suffix alone", device("c", "-cli", "#1", true), "c · Command line · Ada Lovelace"},
      {"a network service never seen", device("svc", "box-network", "#1"),
       "svc · Private network · Ada Lovelace"},
      {"the network suffix alone", device("n", "-network", "#1"),
       "n · Private network · Ada Lovelace"},
      {"a blank name", device("tab", "tab", "#2", true), "tab · App · #2"},
      {"an unknown person", device("old", "old", "#9", true), "old · App · #9"},
      {"nobody's", device("kiosk", "kiosk", std::nullopt, true), "kiosk · App · nobody's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<proto::Device> devices{c.device};
    EXPECT_EQ(device_rule_choices(devices, people),
              (std::vector<DeviceChoice>{{c.device.name, c.label}}));
  }
}

TEST(DeviceRuleChoices, LeaveMachinesOutAndKeepTheOrder) {
  // Because b stands before a, sorted output would fail as surely as a choice for the Agent
  // between them.
  const std::vector<proto::Device> devices{
      device("b", "b", std::nullopt, true),
      device("nas", "nas", std::nullopt, true, std::nullopt, proto::DeviceKind::Agent),
      device("a", "a", std::nullopt, true)};
  const std::vector<DeviceChoice> choices = device_rule_choices(devices, {});
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].value, "b");
  EXPECT_EQ(choices[1].value, "a");
  const std::vector<proto::Device> machines{devices[1]};
  EXPECT_TRUE(device_rule_choices(machines, {}).empty());
}

} // namespace
} // namespace quorvel::desktop
