/*
 * Turns rules into words and compares the result with full expected sentences. Small builders make
 * selectors, devices and people. The first tests cover the labels and phrases, the next ones the
 * coloured and wrapped sentence put together from them, and the others cover which people,
 * machines and networks a rule matches, the summary of its rights and the limits on its ports.
 * Apart from the sentence layout, which needs a headless UI for measuring text, the calls work on
 * plain values.
 */
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using proto::Selector;
using testing::HeadlessUi;

Selector any() {
  return {Selector::Any{}};
}
Selector device(std::string name) {
  return {Selector::Device{std::move(name)}};
}
Selector tag(std::string tag) {
  return {Selector::Tag{std::move(tag)}};
}
Selector role(proto::MemberRole role) {
  return {Selector::Role{role}};
}
Selector person(std::string reference) {
  return {Selector::User{std::move(reference)}};
}

// `id` becomes the first byte of the endpoint id and the other bytes are zero. Tests that look
// machines up by id must pass different values; the others can leave the default, which all their
// machines then share.
proto::Device machine(std::string name, std::vector<std::string> tags = {}, std::uint8_t id = 0) {
  proto::Device entry;
  entry.name = std::move(name);
  entry.tags = std::move(tags);
  entry.id = proto::EndpointId(proto::EndpointId::Array{id});
  return entry;
}

// A person's device is a machine entry turned into a client with an owner. `owner` is a reference
// such as \"#1\", the same form that `person` takes, and not a display name.
proto::Device persons_device(std::string name, std::string owner,
                             proto::MemberRole role = proto::MemberRole::Member) {
  proto::Device entry = machine(std::move(name));
  entry.kind = proto::DeviceKind::Client;
  entry.user = std::move(owner);
  entry.role = role;
  return entry;
}

// Adds nothing between the pieces, so the result has the right spaces only if the pieces carry
// them, as \" can \" does.
std::string joined(const kit::TextLayout& layout) {
  std::string text;
  for (const kit::TextLayout::Piece& piece : layout.pieces) {
    text += piece.text;
  }
  return text;
}

TEST(RuleWords, EachSideHasItsWords) {
  // The references cover three outcomes: \"#1\" has a name to trim, \"#2\" has only spaces and
  // falls back to the reference, and \"#3\" is not in the list and falls back too.
  const std::vector<proto::User> people = {
      {"#1", "  Ada Lovelace ", proto::MemberRole::Admin},
      {"#2", "   ", proto::MemberRole::Member},
  };
  struct Case {
    const char* name;
    Selector side;
    std::string who;
    std::string where;
  };
  // One selector is read in two ways. A role or a person makes sense as the \"who\" side, but as
  // the \"where\" side it reads \"no machine\".
  const Case cases[] = {
      {"any", any(), "Everyone", "all machines"},
      {"device", device("build-server"), "Device build-server", "build-server"},
      {"tag", tag("db"), "Devices tagged db", "machines tagged db"},
      {"members", role(proto::MemberRole::Member), "Members", "no machine"},
      {"admins", role(proto::MemberRole::Admin), "Admins", "no machine"},
      {"named person, trimmed", person("#1"), "Ada Lovelace", "no machine"},
      {"blank name", person("#2"), "#2", "no machine"},
      {"not listed", person("#3"), "#3", "no machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(principal_label(c.side, people), c.who);
    EXPECT_EQ(machines_label(c.side), c.where);
  }
}

TEST(RuleWords, PermissionsAndPorts) {
  EXPECT_EQ(describe_permissions(proto::ALL_PERMISSIONS), "do everything");
  EXPECT_EQ(describe_permissions({}), "do nothing");
  EXPECT_EQ(describe_permissions({0x01}), "run commands");
  // 0x0c sets two bits, 0x04 and 0x08, and gives two phrases joined by \"and\".
  EXPECT_EQ(describe_permissions({0x0c}), "read files and write files");
  // 0x13 is 0x10 + 0x02 + 0x01, so three phrases: a comma after the first and \"and\" before the
  // last.
  EXPECT_EQ(describe_permissions({0x13}), "run commands, open shells and use the screen");
  EXPECT_EQ(describe_permissions({0x40}), "use usb devices");

  // A range whose ends are equal counts as a single port and takes the singular \"port\"; the full
  // span from 1 to 65535 becomes \"all ports\".
  EXPECT_EQ(describe_ports({{22, 22}}), "the port 22");
  EXPECT_EQ(describe_ports({{8000, 8100}}), "the ports 8000-8100");
  EXPECT_EQ(describe_ports({{1, 65535}}), "all ports");
  EXPECT_EQ(describe_ports({{22, 22}, {80, 80}, {443, 443}}), "the ports 22, 80 and 443");
}

TEST(RuleSentences, ThreeKindsReadAsSentences) {
  HeadlessUi ui;
  // The sentences are laid out outside of `ui.frame`. One empty frame runs first and the context
  // is made current, because ImGui measures text with the font of the current context.
  ui.frame([] {});
  ImGui::SetCurrentContext(ui.context());
  const std::vector<proto::User> people = {{"#1", "Ada", proto::MemberRole::Admin}};
  auto network = [](const char* text, std::uint8_t length) {
    // The parse result is used unchecked, so `text` must be a valid address.
    return proto::Subnet{*proto::IpAddress::parse(text), length};
  };
  struct Case {
    const char* name;
    SentenceParts parts;
    std::string want;
  };
  const Case cases[] = {
      {"access", rule_sentence_parts(proto::RuleSpec{any(), any(), proto::ALL_PERMISSIONS}, people),
       "Everyone can do everything on all machines"},
      {"ports",
       rule_sentence_parts(proto::PortRuleSpec{person("#1"), device("web"), {{22, 22}, {80, 80}}},
                           people),
       "Ada can open the ports 22 and 80 of web"},
      {"one host",
       rule_sentence_parts(mesh::SubnetRuleSpec{any(), network("10.1.2.3", 32), {{443, 443}}},
                           people),
       "Everyone can use the port 443 of 10.1.2.3"},
      {"network",
       rule_sentence_parts(mesh::SubnetRuleSpec{any(), network("10.1.2.3", 24), {{1, 65535}}},
                           people),
       "Everyone can use all ports of 10.1.2.3/24"},
      {"ipv6 host",
       rule_sentence_parts(mesh::SubnetRuleSpec{any(), network("fd00::5", 128), {{22, 22}}},
                           people),
       "Everyone can use the port 22 of fd00::5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The width of 10000 keeps the sentence on one row, so the pieces can be joined and compared
    // as they are.
    EXPECT_EQ(joined(paint_rule_sentence(c.parts, 10000)), c.want);
  }
}

TEST(RuleSentences, LinkingWordsAreMutedAndALongWhereWrapsWhole) {
  HeadlessUi ui;
  ui.frame([] {});
  ImGui::SetCurrentContext(ui.context());
  const SentenceParts parts{"Admins", "run commands", " on ",
                            "machines tagged build-servers-in-the-basement-office"};
  const kit::TextLayout wide = paint_rule_sentence(parts, 10000);
  EXPECT_EQ(wide.rows, 1);
  // Four parts give five pieces, because painting puts \" can \" between the first part and the
  // second.
  ASSERT_EQ(wide.pieces.size(), 5u);
  EXPECT_EQ(wide.pieces[0].colour, kit::TEXT);
  EXPECT_EQ(wide.pieces[1].text, " can ");
  EXPECT_EQ(wide.pieces[1].colour, kit::MUTED);
  EXPECT_EQ(wide.pieces[3].colour, kit::MUTED);
  EXPECT_EQ(wide.pieces[4].colour, kit::TEXT);

  // Sixty percent of the one-row width forces at least one wrap, whatever the font's size.
  const kit::TextLayout narrow = paint_rule_sentence(parts, wide.size.x * 0.6f);
  EXPECT_GT(narrow.rows, 1);
  // Half a point of slack covers rounding in the measured widths.
  EXPECT_LE(narrow.size.x, wide.size.x * 0.6f + 0.5f);
  // Nothing is cut: every word is still there, across the rows.
  std::string words;
  for (const kit::TextLayout::Piece& piece : narrow.pieces) {
    // The added space keeps the last word of one piece apart from the first word of the next.
    words += piece.text + " ";
  }
  for (const char* word : {"Admins", "can", "run", "commands", "on", "machines", "tagged",
                           "build-servers-in-the-basement-office"}) {
    EXPECT_NE(words.find(word), std::string::npos) << word;
  }
  // A word wider than the row stands alone on its row, whole.
  const kit::TextLayout tiny = paint_rule_sentence(parts, 1);
  for (const kit::TextLayout::Piece& piece : tiny.pieces) {
    EXPECT_EQ(piece.text.find(' '), std::string::npos) << piece.text;
  }
}

TEST(MatchPreview, SaysWhomAndWhatARuleMatchesNow) {
  std::vector<PersonDevices> people;
  // Every device here has the owner \"#1\". That does not matter for `any`, and it makes \"#9\"
  // match nobody.
  for (const char* name : {"Ada", "Bo", "Cy", "Di", "Ed", "Flo", "Gus"}) {
    people.push_back({name, {persons_device(std::string(name) + "-laptop", "#1")}});
  }
  // Hal has no device and is not counted. Seven people match, four are named and 7 - 4 = 3 are
  // left for \"and 3 more\"; counting Hal would give 4.
  people.push_back({"Hal", {}});
  const std::vector<proto::Device> devices = {machine("web", {"prod"}), machine("db", {"prod"}),
                                              machine("printer")};
  struct Case {
    const char* name;
    Selector who;
    Selector where;
    MatchPreview want;
  };
  // The flag is true only when both sides match something. When both fail, one sentence names
  // both, unlike the preview for network rules.
  const Case cases[] = {
      {"seven people, two machines",
       any(),
       tag("prod"),
       {"Now: Ada, Bo, Cy, Di and 3 more on web and db", true}},
      {"no machine", any(), tag("lab"), {"Matches no machine now", false}},
      {"nobody", person("#9"), any(), {"Matches nobody now", false}},
      {"nothing", person("#9"), tag("lab"), {"Matches nobody and no machine now", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_match_preview(people, c.who, devices, c.where), c.want);
  }
}

TEST(MatchPreview, NetworkRulesMatchThroughTheNetworksApprovedBehindEachMachine) {
  const std::vector<PersonDevices> people = {{"Ada", {persons_device("ada-laptop", "#1")}}};
  const std::vector<proto::Device> devices = {machine("gw-a", {}, 1), machine("gw-b", {}, 2),
                                              machine("gw-c", {}, 3)};
  auto approval = [&](std::uint8_t id, const char* address, std::uint8_t length) {
    // Ids start at 1 and positions at 0, so id 2 means `devices[1]`, gw-b. The list of devices
    // must keep its order for this to hold.
    return mesh::Approval{0, devices[id - 1].id,
                          proto::Subnet{*proto::IpAddress::parse(address), length}};
  };
  // gw-b's network holds the address, gw-a's is beside it, and gw-c's holding one sits under
  // another machine's id.
  const std::vector<mesh::Approval> approved = {
      approval(2, "10.1.0.0", 16),
      approval(1, "10.2.0.0", 16),
      {0, devices[0].id, {*proto::IpAddress::parse("fd00::"), 8}}};
  const proto::IpAddress inside = *proto::IpAddress::parse("10.1.2.3");
  EXPECT_EQ(network_rule_preview(people, any(), devices, approved, inside),
            (MatchPreview{"Now: Ada through gw-b", true}));
  EXPECT_EQ(
      network_rule_preview(people, any(), devices, approved, *proto::IpAddress::parse("10.9.0.1")),
      (MatchPreview{"No approved network has this address now", false}));
  // Nobody wins over no network.
  EXPECT_EQ(network_rule_preview(people, person("#9"), devices, approved,
                                 *proto::IpAddress::parse("10.9.0.1")),
            (MatchPreview{"Matches nobody now", false}));
  // An IPv4 address is not inside an IPv6 network with the same leading bytes.
  EXPECT_EQ(network_rule_preview(people, any(), devices,
                                 std::vector<mesh::Approval>{approval(3, "fd00::", 8)},
                                 *proto::IpAddress::parse("253.0.0.1")),
            (MatchPreview{"No approved network has this address now", false}));
}

TEST(MatchPreview, APersonWithoutDevicesStandsInThroughTheirPlaceholder) {
  const proto::User hal{"#8", "Hal", proto::MemberRole::Admin};
  // The placeholder carries the person's reference and role, which is what selectors for people
  // look at. The id, name and times stay empty, so it cannot pass for a real device.
  const proto::Device placeholder = person_placeholder_entry(hal);
  EXPECT_EQ(placeholder.user, "#8");
  EXPECT_EQ(placeholder.role, proto::MemberRole::Admin);
  EXPECT_EQ(placeholder.kind, proto::DeviceKind::Client);
  EXPECT_EQ(placeholder.id, proto::EndpointId{});
  EXPECT_TRUE(placeholder.name.empty());
  EXPECT_FALSE(placeholder.online);
  EXPECT_FALSE(placeholder.last_seen_ms);
  EXPECT_FALSE(placeholder.expires_ms);

  // With the placeholder in the list Hal can be matched, whereas a person with an empty list of
  // devices is not counted at all.
  const std::vector<PersonDevices> people = {{"Hal", {placeholder}}};
  const std::vector<proto::Device> devices = {machine("web")};
  EXPECT_TRUE(rule_match_preview(people, person("#8"), devices, any()).matches);
  EXPECT_TRUE(rule_match_preview(people, role(proto::MemberRole::Admin), devices, any()).matches);
  // The role comes from the user, here Admin, so a rule for Members must not match.
  EXPECT_FALSE(rule_match_preview(people, role(proto::MemberRole::Member), devices, any()).matches);
}

TEST(RuleRights, ARulesPermissionsAndPortsReadAsOneCapitalisedSentence) {
  using P = proto::Permission;
  const auto allow = [](std::initializer_list<P> granted) {
    proto::Permissions set;
    for (const P permission : granted) {
      set.insert(permission);
    }
    return set;
  };
  const proto::PortRanges ssh = {{22, 22}};
  struct Case {
    const char* name;
    proto::PortRanges ports;
    proto::Permissions allow;
    const char* want;
  };
  // Permissions come first, then the ports as one more phrase starting with \"open\". The final
  // \"and\" goes before the last phrase, and a list of ports keeps its own \"and\" inside. Without
  // either the text is \"No access\", where `describe_permissions` alone says \"do nothing\".
  const Case cases[] = {
      {"everything, no ports", {}, proto::ALL_PERMISSIONS, "Do everything"},
      {"everything and a port", ssh, proto::ALL_PERMISSIONS, "Do everything and open the port 22"},
      {"two permissions, no ports", {}, allow({P::Read, P::Write}), "Read files and write files"},
      {"permissions and ports in one list",
       {{22, 22}, {80, 80}},
       allow({P::Read, P::Write}),
       "Read files, write files and open the ports 22 and 80"},
      {"one permission and a port", ssh, allow({P::Shell}), "Open shells and open the port 22"},
      {"nothing", {}, proto::Permissions{}, "No access"},
      {"ports alone", {{1, 65535}}, proto::Permissions{}, "Open all ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_rule_rights(c.ports, c.allow), c.want);
  }
}

TEST(RulePortProblems, TheTextOfPortsAndTheLimitOfARuleBehindAMachine) {
  auto separate = [](std::size_t count) {
    proto::PortRanges ranges;
    for (std::size_t i = 0; i < count; ++i) {
      // Gives the odd ports 1, 3, 5 and so on. The gap of one port keeps neighbouring ranges from
      // touching, so the count stays as asked: 64 ranges end at port 127. Above a `count` of 32768
      // the value would no longer fit 16 bits.
      const auto port = static_cast<std::uint16_t>(2 * i + 1);
      ranges.push_back({port, port});
    }
    return ranges;
  };
  struct Case {
    const char* name;
    proto::PortRanges ports;
    std::string text;
    std::optional<std::string> problem;
  };
  // An empty `text` means the text is not compared. The limit includes 64 itself: 64 ranges pass
  // and 65 are refused.
  const std::vector<Case> cases = {
      {"none", {}, "none", "a rule for a subnet must name at least one port"},
      {"all", {{1, 65535}}, "all", std::nullopt},
      {"a port and a range", {{22, 22}, {8000, 8100}}, "22,8000-8100", std::nullopt},
      {"a range that is not all", {{1, 65534}}, "1-65534", std::nullopt},
      {"64 ranges", separate(64), "", std::nullopt},
      {"65 ranges", separate(65), "", "a rule can have at most 64 ports and ranges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) {
      EXPECT_EQ(proto::format_port_ranges(c.ports), c.text);
    }
    EXPECT_EQ(format_rule_problem(c.ports), c.problem);
  }
}

} // namespace
} // namespace quorvel::desktop
