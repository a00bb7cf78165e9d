/*
 * Pins the exact words used to describe devices, people, rules, name server changes and time spans
 * to somebody who decides on a wish. Most tests run a table of inputs against the full wanted
 * text, so a change in wording has to be made here too. Shortening and the folding of lookalike
 * letters come first, as later tests expect their effects inside longer sentences: a cut at 64
 * characters, or a warning about a similar name.
 */
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/proto/dns_settings.h"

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
using testing::id_of;

// Gives the check code of a test id, so that wanted sentences can be put together without spelling
// out codes.
std::string code(std::uint8_t fill) {
  return format_check_code(id_of(fill).bytes());
}

TEST(ShortenDisplayText, KeepsOneLineAndCutsAtTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    // Counted in characters, with the three dots of a cut text included.
    std::size_t limit;
    std::string want;
  };
  // One too many for 64, so 61 letters stay and the three dots fill the rest.
  const std::string letters65(65, 'x');
  // Five accented letters take ten bytes but count as five, so a limit of 4 leaves one letter and
  // the dots. "ab cd" is cut at 4 because its space counts too. With a limit of 2 the dots are
  // still written whole, so the result can be longer than the limit. The bad byte's literal is
  // split in two because "\xffb" would be read as a single escape.
  const std::vector<Case> cases = {
      {"white space folds", "  a\n\tb  ", 64, "a b"},
      {"controls and wide spaces fold", "a\x7f\u00a0\u3000\u2028b\u0085", 64, "a b"},
      {"invisible characters leave no space", "a\u200bb\u00adc\u202ed\ufeff", 64, "abcd"},
      {"exactly the limit", std::string(64, 'x'), 64, std::string(64, 'x')},
      {"one more than the limit", letters65, 64, std::string(61, 'x') + "..."},
      {"counted in characters", "\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9..."},
      {"spaces between words count", "ab cd", 4, "a..."},
      {"limit below the ellipsis", "abcd", 2, "..."},
      {"a byte that is no character",
       "a\xff"
       "b",
       64,
       "a\ufffd"
       "b"},
      {"nothing left", " \t\u200b ", 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shorten_display_text(c.text, c.limit), c.want);
  }
}

// The folded form is for comparing names, not for showing them: two names look alike when they
// fold to the same text.
TEST(LookalikeName, FoldsLettersThatPassForOthers) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Mirror_1 goes to lower case, then i and 1 become l and the underscore becomes a hyphen, which
  // gives mlrror-l. The pair rn becomes m, so corn meets com, and in rrnn just the middle pair is
  // replaced. A capital with an accent becomes small but keeps the accent.
  const std::vector<Case> cases = {
      {"Mirror_1", "mlrror-l"}, {"MIRROR-I", "mlrror-l"},
      {"mirrorl", "mlrrorl"},   {"corn", "com"},
      {"com", "com"},           {"rrnn", "rmn"},
      {"5erv|0", "servlo"},     {"\u00c9cole", "\u00e9cole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_lookalike_name(c.name), c.want);
  }
}

// Builds members that have just an id and a name. The list is taken by value so that the names can
// be moved out of it.
std::vector<Member> members_named(std::vector<std::pair<std::uint8_t, std::string>> names) {
  std::vector<Member> members;
  for (auto& [fill, name] : names) {
    Member member;
    member.id = id_of(fill);
    member.name = std::move(name);
    members.push_back(std::move(member));
  }
  return members;
}

TEST(LookalikeNotes, NameTheCodeThenOddLettersThenEachOtherDeviceThatLooksAlike) {
  // The device itself (1) is among the members and never looks like itself.
  const std::vector<Member> members =
      members_named({{2, "Web"}, {1, "web"}, {3, "w3b"}, {4, "WEB"}});
  // Web and WEB fold to the same text as web and are named in the order of the members. The member
  // w3b gets no line, since 3 is not folded to e.
  EXPECT_EQ(look_alike_notes(members, "web", id_of(1)),
            (std::vector<std::string>{
                "web is the name that the device gave itself. Its code is " + code(1) + ".",
                "web looks like Web (code " + code(2) + "), which is another device.",
                "web looks like WEB (code " + code(4) + "), which is another device.",
            }));

  // With no other members, the accented letter alone is enough for the second note.
  EXPECT_EQ(look_alike_notes({}, "w\u00e9b", id_of(1)),
            (std::vector<std::string>{
                "w\u00e9b is the name that the device gave itself. Its code is " + code(1) + ".",
                "w\u00e9b has letters that are not plain ones, and can look like others.",
            }));

  // A long name is shortened inside the note, to 61 letters and the dots, and its length gives no
  // note of its own.
  const std::string long_name(70, 'n');
  const auto notes = look_alike_notes({}, long_name, id_of(1));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], std::string(61, 'n') +
                          "... is the name that the device gave itself. Its "
                          "code is " +
                          code(1) + ".");
}

TEST(DeviceForWish, NamesTheOwnerBeforeTheDevice) {
  struct Case {
    std::string name;
    proto::DeviceKind kind;
    std::optional<std::string> user;
    std::string want;
  };
  // At 82 characters it is over the limit of 64, so the owner is cut while the device name after
  // it stays whole.
  const std::string long_address = std::string(70, 'a') + "@example.org";
  const std::vector<Case> cases = {
      {"machine", proto::DeviceKind::Agent, std::nullopt, "the machine nas"},
      {"without address", proto::DeviceKind::Client, std::nullopt, "the device nas"},
      {"with address", proto::DeviceKind::Client, "ann@example.org",
       "ann@example.org's device nas"},
      {"long address", proto::DeviceKind::Client, long_address,
       std::string(61, 'a') + "...'s device nas"},
  };
  // The second member looks like the device, so the notes compared below hold a lookalike line and
  // not just the code.
  const std::vector<Member> members = members_named({{1, "nas"}, {2, "NAS"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Device device;
    device.id = id_of(1);
    device.name = "nas";
    device.kind = c.kind;
    device.user = c.user;
    const DeviceForWish described = describe_device_for_wish(members, device);
    EXPECT_EQ(described.description, c.want);
    EXPECT_EQ(described.notes, look_alike_notes(members, "nas", id_of(1)));
  }
}

// Spaces around the name are dropped. A name of nothing but white space and invisible characters
// counts as no name, which avoids an empty-looking name in front of the brackets. A long address
// is cut inside the brackets.
TEST(PersonShort, ShowsTheNameWithTheAddressOrTheAddressAlone) {
  EXPECT_EQ(describe_person_short("ann@example.org", " Ann "), "Ann (ann@example.org)");
  EXPECT_EQ(describe_person_short("ann@example.org", ""), "ann@example.org");
  EXPECT_EQ(describe_person_short("ann@example.org", "\u200b \n"), "ann@example.org");
  EXPECT_EQ(describe_person_short(std::string(70, 'a'), "Ann"),
            "Ann (" + std::string(61, 'a') + "...)");
}

TEST(RulesDeviceById, GivesTheMemberWithItsOwnersAddress) {
  Directory directory;
  // Pairs the person with the address that the laptop is expected to carry below.
  directory.people = {{testing::ADMIN_PERSON, "ann@example.org", "Ann", 0}};
  const RulesDraft draft{testing::small_network(), directory, 2, 1000, id_of(1), std::nullopt};

  auto laptop = find_rules_device_by_id(draft, id_of(1));
  ASSERT_TRUE(laptop) << laptop.error().message();
  EXPECT_EQ(laptop->name, "laptop");
  EXPECT_EQ(laptop->user, "ann@example.org");
  EXPECT_EQ(describe_device_for_wish(draft.document.devices, *laptop).description,
            "ann@example.org's device laptop");

  // No member has this id, so there is no name to give and the refusal shows the code instead.
  auto missing = find_rules_device_by_id(draft, id_of(9));
  expect_refusal(missing, "the device with the code " + code(9) +
                              " is not in this network, as far as this device knows");
  // The kind is checked apart from the words, so callers can tell a missing device from other
  // failures without reading the text.
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
}

// The two sides differ in one word: a selector for anything reads "every device" on one side and
// "every machine" on the other. The remaining selectors read the same on both.
TEST(RuleWords, DescribeEachSideAndBothKindsOfRule) {
  struct Case {
    Selector side;
    std::string devices;
    std::string machines;
  };
  // The cut applies to the tag's name without its prefix, so the long tag comes to 4 + 64
  // characters. The line break in the device name becomes a space and cannot start a new line in
  // the sentence.
  const std::vector<Case> cases = {
      {{Selector::Any{}}, "every device", "every machine"},
      {{Selector::Tag{"store"}}, "tag:store", "tag:store"},
      {{Selector::Tag{std::string(70, 't')}},
       "tag:" + std::string(61, 't') + "...",
       "tag:" + std::string(61, 't') + "..."},
      {{Selector::Role{MemberRole::Admin}}, "admins", "admins"},
      {{Selector::Role{MemberRole::Member}}, "members", "members"},
      {{Selector::User{"ann@example.org"}}, "ann@example.org", "ann@example.org"},
      {{Selector::Device{"nas\nrm"}}, "nas rm", "nas rm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    EXPECT_EQ(describe_rule_target(c.side, RuleSide::Devices), c.devices);
    EXPECT_EQ(describe_rule_target(c.side, RuleSide::Machines), c.machines);
  }

  // A range from 22 to 22 is written as one number, a real range with a hyphen, and ranges are
  // joined by a comma without a space.
  EXPECT_EQ(
      describe_rule_sides(
          {{Selector::Role{MemberRole::Member}}, {Selector::Any{}}, {{22, 22}, {8000, 8100}}}),
      "members may reach ports 22,8000-8100 on every machine");
  // The full range of ports is written as "all" instead of 1-65535.
  EXPECT_EQ(describe_rule_sides({{Selector::Any{}}, {Selector::Device{"nas"}}, {{1, 65535}}}),
            "every device may reach ports all on nas");
  // Permissions in their fixed order, whatever the bits' source.
  EXPECT_EQ(describe_wished_rule({{Selector::User{"ann@example.org"}},
                                  {Selector::Tag{"store"}},
                                  proto::Permissions{0x45}}),
            "ann@example.org may use exec, read, usb on tag:store");
  // All seven names in order show how the value above is read: 0x45 has bits 0, 2 and 6 set, which
  // are exec, read and usb.
  EXPECT_EQ(describe_wished_rule({{Selector::Any{}}, {Selector::Any{}}, proto::ALL_PERMISSIONS}),
            "every device may use exec, shell, read, write, screen, device, usb on every machine");
}

TEST(DnsNameChange, HasASentenceForEachKindAWishMakes) {
  // Port 53 is not written in the sentences below, just the address.
  const proto::DnsServer plain{
      proto::DnsServer::Plain{{proto::IpAddress::parse("192.0.2.1").value(), 53}}};
  const proto::DnsTarget machine{proto::DnsTarget::Machine{"nas"}};
  struct Case {
    DnsChange change;
    std::optional<std::string> want;
  };
  // A server or a record can be described more narrowly: with a domain the sentence ends in the
  // names it is for, and a removed record with a target also says where it leads. The last four
  // kinds have no sentence here and give no value, which a caller has to handle.
  const std::vector<Case> cases = {
      {{DnsChange::AddServer{plain, std::nullopt}}, "Add the name server 192.0.2.1"},
      {{DnsChange::AddServer{plain, "corp.example"}},
       "Add the name server 192.0.2.1 for names in corp.example"},
      {{DnsChange::RemoveServer{plain, std::nullopt}}, "Remove the name server 192.0.2.1"},
      {{DnsChange::RemoveServer{plain, "corp.example"}},
       "Remove the name server 192.0.2.1 for names in corp.example"},
      {{DnsChange::AddSearch{"corp.example"}}, "Add the search domain corp.example"},
      {{DnsChange::RemoveSearch{"corp.example"}}, "Remove the search domain corp.example"},
      {{DnsChange::AddRecord{{"wiki.corp.example", machine}}},
       "The name wiki.corp.example leads to nas"},
      {{DnsChange::RemoveRecord{"wiki.corp.example", std::nullopt}},
       "Remove the name wiki.corp.example"},
      {{DnsChange::RemoveRecord{"wiki.corp.example",
                                proto::DnsTarget{proto::DnsTarget::Behind{"nas", "wiki.example"}}}},
       "Remove the name wiki.corp.example, which leads to wiki.example via nas"},
      {{DnsChange::AddList{"https://lists.example/ads"}},
       "Add the block list https://lists.example/ads"},
      {{DnsChange::RemoveList{"https://lists.example/ads"}},
       "Remove the block list https://lists.example/ads"},
      {{DnsChange::Allow{"ok.example"}}, "ok.example is never blocked"},
      {{DnsChange::Disallow{"ok.example"}}, "ok.example can be blocked again"},
      {{DnsChange::Encrypt{true}}, std::nullopt},
      {{DnsChange::Rename{"home", "office"}}, std::nullopt},
      {{DnsChange::ForgetOld{"home"}}, std::nullopt},
      {{DnsChange::OnlyListed{true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cases without a sentence share the label "none" in a failure message.
    SCOPED_TRACE(c.want.value_or("none"));
    EXPECT_EQ(describe_dns_name_change(c.change), c.want);
  }
}

TEST(MakeWishSentence, EndsWithAStopAndCapitalisesOnlyAPlainFirstWord) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first word gets a capital if it is made of small plain letters alone. Thus web1 stays as
  // written, and so do "re-check" and "stop!", because the word runs up to the next space and
  // holds another character. A text that already ends in a stop, an exclamation mark or a question
  // mark gets no further stop, and an empty text becomes a lone stop.
  const std::vector<Case> cases = {
      {"the machine web1", "The machine web1."},
      {"the machine web1.", "The machine web1."},
      {"stop now!", "Stop now!"},
      {"stop!", "stop!"},
      {"why?", "why?"},
      {"\"quoted\" name", "\"quoted\" name."},
      {"web1 is down", "web1 is down."},
      {"Ann is here", "Ann is here."},
      {"re-check it", "re-check it."},
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(make_wish_sentence(c.text), c.want);
  }
}

TEST(DescribeValidity, UsesTheLargestUnitThatDividesEvenly) {
  struct Case {
    std::uint64_t secs;
    std::string want;
  };
  // 90000 seconds are 25 hours but no whole number of days, so hours are used; 90 seconds are no
  // whole minutes and stay seconds. Days are the largest unit, so 604800 gives 7 days and not a
  // week. Zero means no end, not an expired time.
  const std::vector<Case> cases = {
      {0, "without end"},     {1, "for 1 second"},     {90, "for 90 seconds"},
      {120, "for 2 minutes"}, {3600, "for 1 hour"},    {7200, "for 2 hours"},
      {86400, "for 1 day"},   {90000, "for 25 hours"}, {604800, "for 7 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(describe_validity(c.secs), c.want);
  }
}

// Two kinds of likeness are told apart: the same name before the @ at another address, and an
// address that folds to the same letters. An address already in the list is not warned about
// itself.
TEST(WarnLookalikePeople, NamesAddressesThatPassForThisOne) {
  const std::vector<proto::User> people = {
      {"ann@example.org", "Ann", MemberRole::Admin},
      {"bo@example.org", "Bo", MemberRole::Member},
      {"rnia@example.org", "", MemberRole::Member},
      {"ann@other.example", "", MemberRole::Member},
  };
  struct Case {
    std::string email;
    std::vector<std::string> want;
  };
  // b0 meets bo because 0 folds to o, and mia meets rnia because rn folds to m.
  const std::vector<Case> cases = {
      {"ann@example.org",
       {"ann@other.example has the same name before the @, at another address."}},
      {"b0@example.org", {"b0@example.org looks like bo@example.org, who is somebody else."}},
      {"mia@example.org", {"mia@example.org looks like rnia@example.org, who is somebody else."}},
      {"carl@example.org", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(warn_lookalike_people(people, c.email), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh
