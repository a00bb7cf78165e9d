/*
 * Follows the explanation of one pair, a device and a machine, through its three layers: the
 * sentence for what the pair may do, the list of rules that name both, and the card that draws the
 * two together. The list ignores the status of the device while the summary depends on it, so a
 * card can say "No access" above several rules. The tests share the constant devices and people
 * below and copy a device before they change its status.
 */
#include "quorvel/desktop/rule_views/access_explanation.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Its own namespace: the rule sentences' tests share the unity batch and their helpers' names.
namespace quorvel::desktop::access_explanation_test {

using proto::Selector;

proto::Device entry(std::string name, proto::DeviceKind kind, proto::DeviceStatus status,
                    std::uint8_t id) {
  proto::Device device;
  device.name = std::move(name);
  device.kind = kind;
  device.status = status;
  // Sets the first byte to the number and leaves the others zero, which is enough to keep the
  // three devices apart.
  device.id = proto::EndpointId(proto::EndpointId::Array{id});
  // Only a client belongs to a person. "#2" is the id of the entry in PEOPLE, through which the
  // phone counts as Ada's and as a member's device and the rule texts can say "Ada" in place of
  // the id.
  if (kind == proto::DeviceKind::Client) {
    device.user = "#2";
  }
  return device;
}

const proto::Device PHONE =
    entry("phone", proto::DeviceKind::Client, proto::DeviceStatus::Active, 1);
// The lambda runs once, so the tag can be added while NAS itself stays const.
const proto::Device NAS = [] {
  proto::Device nas = entry("nas", proto::DeviceKind::Agent, proto::DeviceStatus::Active, 2);
  nas.tags = {"store"};
  return nas;
}();
const proto::Device CAM = entry("cam", proto::DeviceKind::Agent, proto::DeviceStatus::Active, 3);

const std::vector<proto::User> PEOPLE = {{"#2", "Ada", proto::MemberRole::Member}};

Selector named(std::string name) {
  return {Selector::Device{std::move(name)}};
}
Selector members() {
  return {Selector::Role{proto::MemberRole::Member}};
}

// Rules numbered out of text order, one naming only "cam" and a rule for ports on "nas".
struct Rules {
  // The order 7, 2, 10, 4 makes sure that a sorted result does not come from the input. The 10
  // also tells numbers from text: sorted as text it would stand before 2.
  std::vector<proto::Rule> access = {
      {7, {members(), {Selector::Tag{"store"}}, {0b10}}},
      {2, {{Selector::User{"#2"}}, named("nas"), {0b100}}},
      {10, {{Selector::Any{}}, {Selector::Any{}}, {0b10}}},
      {4, {members(), named("cam"), proto::ALL_PERMISSIONS}},
  };
  // The number 3 falls between the access rules, so the two lists have to be merged by number and
  // not put one after the other. A range includes both ends, so 22 to 22 is a single port.
  std::vector<proto::PortRule> ports = {{3, {named("phone"), named("nas"), {{22, 22}}}}};
};

TEST(AccessExplanation, DescribesWhatThePairMayDoAsOneCapitalisedSentence) {
  struct Case {
    proto::PortRanges ports;
    std::uint8_t allow;
    const char* want;
  };
  // Permissions come first, ports second, and only the first word has a capital. 0b10 is shells,
  // 0b101 is commands and reading, and 0x7f has all seven bits set and reads "Do everything",
  // which says nothing about ports: these are added only when a range is given. One open port is
  // enough to replace "No access".
  const Case cases[] = {
      {{}, 0, "No access"},
      {{}, 0x7f, "Do everything"},
      {{{22, 22}}, 0, "Open the port 22"},
      {{{22, 22}, {80, 80}}, 0b10, "Open shells and open the ports 22 and 80"},
      {{}, 0b101, "Run commands and read files"},
      {{{1, 65535}}, 0x7f, "Do everything and open all ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_access(c.ports, proto::Permissions{c.allow}), c.want);
  }
}

TEST(AccessExplanation, ListsTheRulesNamingBothByNumberWhateverThePairMayDo) {
  const Rules rules;
  // Each rule finds the phone in another way: 2 through its owner, 3 through its name, 7 through
  // the owner's role, 10 through the selector for everyone. Rule 4 is for members too, but its
  // target is cam, so it is not listed.
  const std::vector<NumberedRuleText> phone_on_nas = {
      {2, "Ada can read files on nas"},
      {3, "Device phone can open the port 22 of nas"},
      {7, "Members can open shells on machines tagged store"},
      {10, "Everyone can open shells on all machines"},
  };
  // The copies differ from PHONE in nothing but the status, so an equal list shows that the status
  // plays no part in it.
  proto::Device pending = PHONE;
  pending.status = proto::DeviceStatus::Pending;
  proto::Device expired = PHONE;
  expired.status = proto::DeviceStatus::Expired;
  struct Case {
    const char* name;
    proto::Device device;
    proto::Device machine;
    std::vector<NumberedRuleText> want;
  };
  const Case cases[] = {
      {"an active device", PHONE, NAS, phone_on_nas},
      {"a device waiting for approval", pending, NAS, phone_on_nas},
      {"an expired device", expired, NAS, phone_on_nas},
      // A machine has no role and no owner: only the rules for everyone and by name match.
      {"a machine in the row", CAM, NAS, {{10, "Everyone can open shells on all machines"}}},
      {"another machine",
       PHONE,
       CAM,
       {{4, "Members can do everything on cam"}, {10, "Everyone can open shells on all machines"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_naming_pair(rules.access, rules.ports, c.device, c.machine, PEOPLE), c.want);
  }

  // A rule for ports takes the place of an access rule with its number.
  Rules same_number;
  same_number.ports[0].id = 7;
  const std::vector<NumberedRuleText> replaced =
      rules_naming_pair(same_number.access, same_number.ports, PHONE, NAS, PEOPLE);
  // The numbers are now 2, 7 and 10, three lines where there were four. The check comes first
  // because the next line indexes the list.
  ASSERT_EQ(replaced.size(), 3u);
  // Place 1 lies between 2 and 10, and the text there is that of the port rule, not "Members can
  // open shells".
  EXPECT_EQ(replaced[1], (NumberedRuleText{7, "Device phone can open the port 22 of nas"}));
}

TEST(AccessExplanation, TheCardShowsTheHeadingTheSummaryAndTheRulesInGrey) {
  const Rules rules;
  desktop::testing::HeadlessUi ui;
  struct Case {
    const char* name;
    AccessRow row;
    proto::Device machine;
    const char* heading;
    const char* summary;
    std::vector<std::string> lines;
  };
  proto::Device pending = PHONE;
  pending.status = proto::DeviceStatus::Pending;
  const std::vector<std::string> phone_lines = {
      "Rule 2: Ada can read files on nas", "Rule 3: Device phone can open the port 22 of nas",
      "Rule 7: Members can open shells on machines tagged store",
      "Rule 10: Everyone can open shells on all machines"};
  // The heading takes the name from the row, "Ada's phone", and not the device's own name,
  // "phone". For the active phone rules 7 and 10 give shells, rule 2 reading and rule 3 the port
  // 22, which together make the summary. For cam rule 10 is listed, yet the summary is "No
  // access", because a machine in the row gains nothing from it.
  const Case cases[] = {
      {"an active device",
       {"Ada's phone", PHONE},
       NAS,
       "Ada's phone on nas",
       "Open shells and read files and open the port 22",
       phone_lines},
      {"a device waiting for approval",
       {"Ada's phone", pending},
       NAS,
       "Ada's phone on nas",
       "No access",
       phone_lines},
      {"a machine in the row",
       {"cam", CAM},
       NAS,
       "cam on nas",
       "No access",
       {"Rule 10: Everyone can open shells on all machines"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.frame([&] { draw_access_explanation(rules.access, rules.ports, c.row, c.machine, PEOPLE); });
    EXPECT_TRUE(ui.find_text(c.heading));
    ASSERT_TRUE(ui.find_text(c.summary));
    // The summary must stand out from the grey rules below it, so any colour but the muted one
    // will do.
    EXPECT_NE(ui.find_text(c.summary)->colour, kit::MUTED);
    // Starts above the window, so the first line passes at any height from zero on; after that
    // each line has to begin lower than the one before, which checks the order on the screen.
    float last_top = -1;
    for (const std::string& line : c.lines) {
      SCOPED_TRACE(line);
      const auto drawn = ui.find_text(line);
      ASSERT_TRUE(drawn);
      EXPECT_EQ(drawn->colour, kit::MUTED);
      EXPECT_GT(drawn->min.y, last_top);
      last_top = drawn->min.y;
    }
    EXPECT_FALSE(ui.find_text(std::string(NO_RULE_FOR_BOTH)));
  }

  // With no rules at all the card still draws its summary, and a grey sentence takes the place of
  // the list.
  ui.frame([&] { draw_access_explanation({}, {}, {"Ada's phone", PHONE}, NAS, PEOPLE); });
  EXPECT_TRUE(ui.find_text("No access"));
  ASSERT_TRUE(ui.find_text("No rule is for both of them."));
  EXPECT_EQ(ui.find_text("No rule is for both of them.")->colour, kit::MUTED);
}

} // namespace quorvel::desktop::access_explanation_test
