/*
 * Checks the text side of rules: reading sides, email addresses, port lists, permission lists and
 * single ports, and writing rules as text. The parsing tests walk tables in which an absent
 * expected value means a refusal. Sides and permission lists are also written out and read again,
 * so reader and writer must agree. Other tests leave text behind and check which devices a side
 * matches, which sides an access rule may have and which address ranges a network may take.
 */
#include "quorvel/mesh/rules/rule_text.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::Selector;
using testing::expect_refusal;

struct PrincipalCase {
  std::string text;
  std::optional<Selector> want;
  // The refusal when `want` is absent.
  std::string refusal;
};

TEST(RulePrincipal, ReadsEachFormAndRefusesTheRest) {
  // One letter more than a tag may have; the table holds 32 and 33 letters to fix the limit from
  // both sides.
  const std::string tag33(33, 'a');
  const std::vector<PrincipalCase> cases = {
      {" * ", Selector{Selector::Any{}}, ""},
      {"**", std::nullopt,
       "invalid selector **: use *, a device name, tag:NAME or role:admin|member"},
      {"nas-1", Selector{Selector::Device{"nas-1"}}, ""},
      {"device:nas-1", Selector{Selector::Device{"nas-1"}}, ""},
      {"device:", std::nullopt,
       "invalid selector device:: use *, a device name, tag:NAME or role:admin|member"},
      {"Nas", std::nullopt,
       "invalid selector Nas: use *, a device name, tag:NAME or role:admin|member"},
      {std::string(65, 'n'), std::nullopt,
       "invalid selector " + std::string(65, 'n') +
           ": use *, a device name, tag:NAME or role:admin|member"},
      {"tag:" + std::string(32, 'a'), Selector{Selector::Tag{std::string(32, 'a')}}, ""},
      {"tag:" + tag33, std::nullopt,
       "invalid tag " + tag33 + ": use 1-32 lower-case letters, digits or dashes"},
      {"tag:", std::nullopt, "invalid tag : use 1-32 lower-case letters, digits or dashes"},
      {"tag:-web", std::nullopt, "invalid tag -web: use 1-32 lower-case letters, digits or dashes"},
      {"tag:Web", std::nullopt, "invalid tag Web: use 1-32 lower-case letters, digits or dashes"},
      {"role:admin", Selector{Selector::Role{MemberRole::Admin}}, ""},
      {"role:member", Selector{Selector::Role{MemberRole::Member}}, ""},
      {"role:Admin", std::nullopt, "unknown role Admin (use admin or member)"},
      {"user: Ann@Example.org ", Selector{Selector::User{"ann@example.org"}}, ""},
      {"user:", std::nullopt, "invalid email address "},
      {"user:ann", std::nullopt, "invalid email address ann"},
      // The prefixes are matched as written.
      {"TAG:web", std::nullopt,
       "invalid selector TAG:web: use *, a device name, tag:NAME or role:admin|member"},
  };
  for (const PrincipalCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto side = parse_rule_principal(c.text);
    if (c.want) {
      ASSERT_TRUE(side) << side.error().message();
      EXPECT_EQ(*side, *c.want);
      // The text form reads back to the same side.
      auto again = parse_rule_principal(format_rule_principal(*side));
      ASSERT_TRUE(again);
      // Sides are compared, not texts, because writing normalises: "device:nas-1" is read as a
      // device side and written as plain "nas-1", and " * " comes back without its spaces.
      EXPECT_EQ(*again, *side);
    } else {
      expect_refusal(side, c.refusal);
    }
  }
}

// The name check is narrower than the parser. "device:nas" contains a good name but is not one,
// and a leading space is not trimmed away. The writer drops the prefix, so a device side comes out
// in the bare form.
TEST(RulePrincipal, OnlyTheBareFormIsAPlainDeviceName) {
  EXPECT_TRUE(is_device_name("nas"));
  EXPECT_FALSE(is_device_name("device:nas"));
  EXPECT_FALSE(is_device_name(" nas"));
  EXPECT_EQ(format_rule_principal({Selector::Device{"nas"}}), "nas");
}

TEST(RulePrincipal, MatchesDevices) {
  proto::Device laptop;
  laptop.name = "laptop";
  laptop.kind = proto::DeviceKind::Client;
  laptop.role = MemberRole::Admin;
  laptop.tags = {"office"};
  laptop.user = "ann@example.org";
  // Has the same role and person as the laptop but is an agent, so the role and person rows below
  // show that the kind of device decides whether such a side can match.
  proto::Device machine;
  machine.name = "nas";
  machine.kind = proto::DeviceKind::Agent;
  machine.role = MemberRole::Admin;
  machine.user = "ann@example.org";
  struct Case {
    std::string name;
    Selector side;
    bool laptop;
    bool machine;
  };
  const std::vector<Case> cases = {
      {"any", {Selector::Any{}}, true, true},
      {"by name", {Selector::Device{"nas"}}, false, true},
      {"by tag", {Selector::Tag{"office"}}, true, false},
      // Machines belong to nobody, whatever their records say.
      {"by role", {Selector::Role{MemberRole::Admin}}, true, false},
      {"by person", {Selector::User{"ann@example.org"}}, true, false},
      {"another person", {Selector::User{"bo@example.org"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(principal_matches(c.side, laptop), c.laptop);
    EXPECT_EQ(principal_matches(c.side, machine), c.machine);
  }
}

TEST(EmailAddress, IsTrimmedAndLowerCasedWhenItHasTheShapeOfOne) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The dot has to be in the domain, so "ann.x@example" is refused. The last two rows sit on
  // either side of the length limit: 2 + 249 + 4 = 255 bytes is too long, while 2 + 248 + 4 = 254
  // bytes is accepted.
  const std::vector<Case> cases = {
      {"  Ann@Example.ORG\t", "ann@example.org"},
      // Unicode lower-casing and white space.
      {"\u00A0\u00C9va@Example.org\u3000", "\u00E9va@example.org"},
      {"ann", std::nullopt},
      {"@example.org", std::nullopt},
      {"ann@example", std::nullopt},
      {"ann.x@example", std::nullopt},
      {"ann@exa,mple.org", std::nullopt},
      {"ann bo@example.org", std::nullopt},
      {"ann\x01@example.org", std::nullopt},
      {"a@" + std::string(249, 'e') + ".org", std::nullopt},
      {"a@" + std::string(248, 'e') + ".org", "a@" + std::string(248, 'e') + ".org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_email_address(c.text);
    if (c.want) {
      ASSERT_TRUE(address) << address.error().message();
      EXPECT_EQ(*address, *c.want);
    } else {
      ASSERT_FALSE(address);
      EXPECT_TRUE(address.error().message().starts_with("invalid email address "));
    }
  }
  // The refusal quotes the address after trimming and lower-casing, not the text as it was typed.
  expect_refusal(parse_email_address(" Ann "), "invalid email address ann");
}

TEST(PortList, ReadsListsIntoTheirCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<proto::PortRanges> want;
    std::string refusal;
  };
  // A range is a pair of inclusive bounds, so port 22 alone is {22, 22}. The result is sorted and
  // has no overlaps: in "9000, 80-100, 90" the 90 disappears into 80-100 and 9000 moves to the
  // end. Empty pieces are skipped, and an empty text means no ports, not every port. "80-" leaves
  // an empty upper bound, which is why its message names an empty port.
  const std::vector<Case> cases = {
      {"22, 80, 8000-8080", proto::PortRanges{{22, 22}, {80, 80}, {8000, 8080}}, ""},
      {"22,,80", proto::PortRanges{{22, 22}, {80, 80}}, ""},
      // A range that covers a single port written before it merges with it.
      {"9000, 80-100, 90", proto::PortRanges{{80, 100}, {9000, 9000}}, ""},
      {" ALL ", proto::PortRanges{{1, 65535}}, ""},
      {"*", proto::PortRanges{{1, 65535}}, ""},
      {"None", proto::PortRanges{}, ""},
      {"", proto::PortRanges{}, ""},
      {"90-80", std::nullopt, "invalid ports 90-80: the first one must be the lower one"},
      {"0", std::nullopt, "invalid port 0: use numbers from 1 to 65535"},
      {"22, x", std::nullopt, "invalid port x: use numbers from 1 to 65535"},
      {"80-", std::nullopt, "invalid port : use numbers from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ports = parse_port_list(c.text);
    if (c.want) {
      ASSERT_TRUE(ports) << ports.error().message();
      EXPECT_EQ(*ports, *c.want);
    } else {
      expect_refusal(ports, c.refusal);
    }
  }
}

TEST(AllowedList, ReadsPermissionNamesAndNamesTheFirstUnknownPiece) {
  struct Case {
    std::string text;
    std::optional<std::uint8_t> want;
    std::string refusal;
  };
  // Each name sets one bit: read is 0x04 and write is 0x08, so together they give 0x0c, and a
  // repeated name such as usb adds nothing. The words all and * count only as the whole text;
  // beside another piece they are unknown names. A refusal quotes the piece in lower case, with a
  // quotation mark inside it escaped.
  const std::vector<Case> cases = {
      {"Exec, SHELL", 0x03, ""},
      {"read , write", 0x0c, ""},
      {"exec,,read", 0x05, ""},
      {"screen,device,usb,usb", 0x70, ""},
      {",", 0x00, ""},
      {" ALL ", 0x7f, ""},
      {" * ", 0x7f, ""},
      {"NONE", 0x00, ""},
      {"   ", 0x00, ""},
      {"all, exec", std::nullopt,
       "unknown permission \"all\" (use exec, shell, read, write, screen, device, usb or all)"},
      {"*,exec", std::nullopt,
       "unknown permission \"*\" (use exec, shell, read, write, screen, device, usb or all)"},
      {"read, Files", std::nullopt,
       "unknown permission \"files\" (use exec, shell, read, write, screen, device, usb or all)"},
      {"a\"b", std::nullopt,
       "unknown permission \"a\\\"b\" (use exec, shell, read, write, screen, device, usb or "
       "all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto allowed = parse_allowed_list_text(c.text);
    if (c.want) {
      ASSERT_TRUE(allowed) << allowed.error().message();
      EXPECT_EQ(allowed->bits, *c.want);
    } else {
      expect_refusal(allowed, c.refusal);
    }
  }
}

TEST(AllowedList, WritesNamesInOrderThatReadBack) {
  // The masks cover the empty set, sets with gaps such as 0x05 and the full set 0x7f, so the
  // written form of each of these has to be one that the reader understands.
  for (std::uint8_t bits : {0x00, 0x01, 0x05, 0x50, 0x7f}) {
    SCOPED_TRACE(bits);
    const std::string text = format_allowed_list(proto::Permissions{bits});
    auto read = parse_allowed_list_text(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->bits, bits);
  }
  // This writer spells out the full set and puts a space after each comma, unlike the rule texts
  // below, which shorten it to "all" and leave out the space.
  EXPECT_EQ(format_allowed_list(proto::Permissions{0x05}), "exec, read");
  EXPECT_EQ(format_allowed_list(proto::ALL_PERMISSIONS),
            "exec, shell, read, write, screen, device, usb");
}

TEST(RuleTexts, WriteTheSidesThenWhatTheRuleGrants) {
  const Selector any{Selector::Any{}};
  const Selector servers{Selector::Tag{"servers"}};
  const Selector admins{Selector::Role{MemberRole::Admin}};
  const Selector members{Selector::Role{MemberRole::Member}};
  const Selector ann{Selector::User{"ann@example.com"}};
  // A device's name is written as the rule holds it, arrows and all.
  const Selector odd{Selector::Device{"build -> x"}};
  struct Case {
    proto::RuleSpec rule;
    std::string want;
  };
  // The full set is shortened to "all" and the empty one to "none"; anything between is listed.
  // 0x41 is 0x01 | 0x40, exec and usb, while 0x3f lacks only usb and is therefore still spelled
  // out.
  const Case access[] = {
      {{any, servers, proto::Permissions{0x06}}, "* -> tag:servers: shell,read"},
      {{admins, any, proto::ALL_PERMISSIONS}, "role:admin -> *: all"},
      {{members, servers, proto::Permissions{0}}, "role:member -> tag:servers: none"},
      {{ann, Selector{Selector::Device{"nas"}}, proto::Permissions{0x41}},
       "user:ann@example.com -> nas: exec,usb"},
      {{odd, any, proto::Permissions{0x3f}},
       "build -> x -> *: exec,shell,read,write,screen,device"},
  };
  for (const Case& c : access) {
    EXPECT_EQ(access_rule_text(c.rule), c.want);
  }

  const Selector db{Selector::Tag{"db"}};
  struct PortCase {
    proto::PortRanges ports;
    std::string want;
  };
  // Only the exact range 1-65535 becomes "all"; 1-65534 is one port short and stays a range. Equal
  // bounds are written once, so {22, 22} is "22".
  const PortCase ports[] = {
      {{{5432, 5432}, {8000, 8100}}, "* -> tag:db: ports 5432,8000-8100"},
      {{{1, 65535}}, "* -> tag:db: ports all"},
      {{{1, 65534}}, "* -> tag:db: ports 1-65534"},
      {{{22, 22}}, "* -> tag:db: ports 22"},
      {{}, "* -> tag:db: ports none"},
  };
  for (const PortCase& c : ports) {
    EXPECT_EQ(port_rule_text(proto::PortRuleSpec{any, db, c.ports}), c.want);
  }
}

TEST(PortNumber, AcceptsAPlusAndSpacesAndNothingOutsideTheRange) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  // A plus needs digits after it, and spaces are dropped at the ends but refused between digits.
  // The twenty nines exceed even the largest 64-bit number, so they must be refused rather than
  // wrap round to a port in range.
  const std::vector<Case> cases = {
      {"+80", 80},           {" 443 ", 443},
      {"65535", 65535},      {"1", 1},
      {"0", std::nullopt},   {"65536", std::nullopt},
      {"-5", std::nullopt},  {"", std::nullopt},
      {"+", std::nullopt},   {"99999999999999999999", std::nullopt},
      {"8 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto port = parse_port_number_text(c.text);
    if (c.want) {
      ASSERT_TRUE(port) << port.error().message();
      EXPECT_EQ(*port, *c.want);
    } else {
      ASSERT_FALSE(port);
    }
  }
  // The message quotes the trimmed text, so the spaces around the 0 are gone.
  expect_refusal(parse_port_number_text(" 0 "), "invalid port 0: use numbers from 1 to 65535");
}

TEST(AccessRuleSides, RefuseNothingAllowedBeforeTheSides) {
  const Selector role{Selector::Role{MemberRole::Member}};
  // This rule has two reasons to be refused: 0x80 lies outside the seven known permissions, 0x7f,
  // so nothing is allowed, and a role stands on the second side. The message shows which is
  // checked first; the next rule allows something and so gets the other one.
  expect_refusal(check_access_rule_sides({{Selector::Any{}}, role, proto::Permissions{0x80}}),
                 RULE_ALLOWS_NOTHING);
  expect_refusal(check_access_rule_sides({{Selector::Any{}}, role, proto::Permissions{0x02}}),
                 ROLES_ARE_FOR_CLIENTS);
  // The same role is accepted as the first side, so it is the position that matters.
  EXPECT_TRUE(check_access_rule_sides({role, {Selector::Any{}}, proto::Permissions{0x02}}));
}

TEST(NetworkRanges, TakeOnlyTheInnerBlocksAndUniqueLocalPrefixes) {
  struct Case {
    std::string name;
    std::array<std::uint8_t, 4> v4;
    std::array<std::uint8_t, 16> v6;
    bool valid;
  };
  // Six bytes are given and the other ten are zero, which makes a prefix of 48 bits with an empty
  // subnet part.
  const std::array<std::uint8_t, 16> fd48 = {0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a};
  std::array<std::uint8_t, 16> subnet_byte = fd48;
  subnet_byte[7] = 1;
  std::array<std::uint8_t, 16> global = fd48;
  // 0xfc differs from 0xfd only in its last bit, so the whole first byte has to match and not just
  // the seven bits of fc00::/7.
  global[0] = 0xfc;
  const std::vector<Case> cases = {
      {"the second block", {198, 18, 16, 0}, fd48, true},
      {"the last usable block", {198, 19, 224, 0}, fd48, true},
      {"the first block", {198, 18, 0, 0}, fd48, false},
      {"the last block", {198, 19, 240, 0}, fd48, false},
      {"not on a block start", {198, 18, 17, 0}, fd48, false},
      {"outside 198.18.0.0/15", {10, 0, 16, 0}, fd48, false},
      {"a non-zero subnet byte", {198, 18, 16, 0}, subnet_byte, false},
      {"not unique-local", {198, 18, 16, 0}, global, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ranges ranges;
    ranges.v4.octets = c.v4;
    ranges.v6.octets = c.v6;
    EXPECT_EQ(network_ranges_if_valid(ranges).has_value(), c.valid);
  }
}

} // namespace
} // namespace quorvel::mesh
