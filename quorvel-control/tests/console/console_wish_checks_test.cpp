/*
 * Checks the rules and wording applied to wish changes, using values built in memory. Four
 * concerns are covered: which texts may appear in a change, which devices may be the source of a
 * rule, which changes must stand alone, and how changes read as words. Refusals and descriptions
 * are compared with whole literal strings, so rewording a message breaks these tests. Checks that
 * return a result pass through one helper that turns it into an optional text, which lets passing
 * and refused cases share a table.
 */
#include "quorvel/control/console/console_wish_checks.h"

#include "../network_fixture.h"

#include "quorvel/proto/control_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using proto::WishChange;

// The refusal's text, or none when `checked` passed.
std::optional<std::string> refusal_text(const base::Result<void>& checked) {
  if (checked) {
    return std::nullopt;
  }
  const proto::ControlError* refusal = checked.error().reason<proto::ControlError>();
  // EXPECT records the failure and carries on, as gtest's ASSERT macros cannot be used in a
  // function that returns a value. The next line therefore still has to allow for a null
  // `refusal`.
  EXPECT_TRUE(refusal && refusal->code == proto::ControlErrorCode::Invalid);
  return refusal ? std::optional(refusal->message) : std::nullopt;
}

using testing::id_starting_with;

// The fields are filled by position, so the order from, to, allow, ports must match AddRule. An
// empty `allow` or `ports` stands for a part left out.
WishChange add_rule(std::string from, std::string to, std::string allow, std::string ports) {
  return {WishChange::AddRule{std::move(from), std::move(to), std::move(allow), std::move(ports)}};
}

TEST(WishChangeTexts, OnlyShortPlainTextsPass) {
  // The limit is met from both sides: 253 characters pass and 254 are refused.
  const std::string longest(253, 'a');
  const std::string too_long(254, 'a');
  struct Case {
    WishChange change;
    std::optional<std::string> refusal;
  };
  // Counts are tested at their edges too: 40 tags in one list pass, while 20 added and 21 removed
  // make 41 and are refused, so the two lists are counted together. For machines the edge lies
  // between 253 and 254. The ports text `22,80-90/+` shows which punctuation passes; a space, a
  // semicolon or a letter outside ASCII is refused, and the refusal quotes the whole text.
  const std::vector<Case> cases = {
      {add_rule("ann@example.org", "tag:web", "read,write", ""), std::nullopt},
      {add_rule(longest, "*", "*", "22,80-90/+"), std::nullopt},
      {add_rule(too_long, "*", "", ""), too_long + " is not a name or a number"},
      {add_rule("ann", "*", "read", "22 80"), "22 80 is not a name or a number"},
      {{WishChange::SetRole{"änn@example.org", proto::MemberRole::Member}},
       "änn@example.org is not a name or a number"},
      {{WishChange::Names{proto::NamesPart::Record, true, "10.0.0.1", "nas;rm"}},
       "nas;rm is not a name or a number"},
      {{WishChange::Tags{id_starting_with(1), std::vector<std::string>(40, "x"), {}}},
       std::nullopt},
      {{WishChange::Tags{id_starting_with(1), std::vector<std::string>(20, "x"),
                         std::vector<std::string>(21, "y")}},
       "too many names at once"},
      {{WishChange::Tags{id_starting_with(1), {"ok", "not ok"}, {}}},
       "not ok is not a name or a number"},
      {{WishChange::Update{std::vector<proto::EndpointId>(253, id_starting_with(1))}},
       std::nullopt},
      {{WishChange::Update{std::vector<proto::EndpointId>(254, id_starting_with(1))}},
       "too many machines at once"},
      {{WishChange::RevokeKey{"ab cd"}}, "ab cd is not a name or a number"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since the compared refusals alone do not show which
    // change was checked.
    SCOPED_TRACE(describe_wish_change({}, c.change));
    EXPECT_EQ(refusal_text(check_wish_change_texts(c.change)), c.refusal);
  }
}

TEST(WishedRuleSource, RulesFromMachinesAreRefusedWithTheRuleToUseInstead) {
  // The two devices get a name and a place but no id, so the source of a rule has to be found by
  // its name.
  mesh::Known known;
  mesh::Member nas;
  nas.name = "nas";
  nas.place = proto::Place::Machine;
  mesh::Member laptop;
  laptop.name = "laptop";
  laptop.place = proto::Place::App;
  known.document.devices = {nas, laptop};

  // The spaces around the name are dropped before the lookup, and the refusal shows the trimmed
  // `nas`.
  EXPECT_EQ(refusal_text(check_wished_rule_source(add_rule("  nas ", "*", "", "22"), known)),
            "nas is a machine, and rules for ports are for client devices: add a rule between "
            "machines instead (`qv rule add --from nas --to MACHINE --port PORT` on an admin's "
            "device)");
  // Blank ports count as no ports, so this rule asks for `shell` alone and gets the other refusal.
  EXPECT_EQ(refusal_text(check_wished_rule_source(add_rule("nas", "*", "shell", " "), known)),
            "machines get ports only: nas is a machine; a rule between machines lets it reach "
            "ports (`qv rule add --from nas --to MACHINE --port PORT` on an admin's device)");
  EXPECT_FALSE(refusal_text(check_wished_rule_source(add_rule("laptop", "*", "", "22"), known)));
  // A change that adds no rule passes, even though it names a machine.
  EXPECT_FALSE(refusal_text(check_wished_rule_source({WishChange::RemovePerson{"nas"}}, known)));
}

TEST(SoleChange, TheWeightiestChangesAreFound) {
  // The capitals differ from the spelling in the cases below, so these pass only if addresses are
  // compared without regard to case.
  std::vector<proto::User> people(2);
  people[0].email = "Boss@Example.org";
  people[0].role = proto::MemberRole::Admin;
  people[1].email = "ann@example.org";
  // A waiting device of an admin by the signed rules' directory, and one of a member.
  mesh::Known known;
  known.directory = mesh::Directory{};
  known.directory->people = {{1, "boss@example.org", "Boss", 0}, {2, "ann@example.org", "Ann", 0}};
  known.document.people = {{1, proto::MemberRole::Admin}, {2, proto::MemberRole::Member}};
  std::vector<proto::Waiting> waiting(2);
  waiting[0].id = id_starting_with(1);
  waiting[0].email = "boss@example.org";
  waiting[1].id = id_starting_with(2);
  waiting[1].email = "ann@example.org";
  const SoleChangeFacts facts{people, waiting, &known};

  struct Case {
    WishChange change;
    bool alone;
  };
  // An unknown word such as `flying` weighs as much as `all`, and one weighty word in a list is
  // enough. Both giving and taking away the admin role count. A key for a machine does not, even
  // with the admin role in its fields, and neither does approving id 3, which is not waiting.
  const std::vector<Case> cases = {
      {add_rule("ann", "*", "read", ""), false},
      {add_rule("ann", "*", "read,shell", ""), true},
      {add_rule("ann", "*", "all", ""), true},
      {add_rule("ann", "*", "flying", ""), true},
      {add_rule("ann", "nas", "exec", ""), false},
      {{WishChange::SetRole{"ann@example.org", proto::MemberRole::Admin}}, true},
      {{WishChange::SetRole{"boss@example.org", proto::MemberRole::Member}}, true},
      {{WishChange::SetRole{"ann@example.org", proto::MemberRole::Member}}, false},
      {{WishChange::RemovePerson{"BOSS@example.org"}}, true},
      {{WishChange::RemovePerson{"ann@example.org"}}, false},
      {{WishChange::Invite{"new@example.org", proto::MemberRole::Admin, 60}}, true},
      {{WishChange::CreateKey{false, proto::MemberRole::Admin, false, 60}}, true},
      {{WishChange::CreateKey{true, proto::MemberRole::Admin, false, 60}}, false},
      {{WishChange::Approve{id_starting_with(1)}}, true},
      {{WishChange::Approve{id_starting_with(2)}}, false},
      {{WishChange::Approve{id_starting_with(3)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe_wish_change({}, c.change));
    // The tested change comes second, so a search that looked at just the first change would miss
    // it. EncryptNames is not weighty itself, or the false cases would fail.
    const std::vector<WishChange> with_another = {{WishChange::EncryptNames{true}}, c.change};
    EXPECT_EQ(find_sole_change(with_another, facts), c.alone);
  }
}

TEST(WishWords, EachChangeIsOneLine) {
  proto::Device nas;
  nas.id = id_starting_with(7);
  nas.name = "nas";
  const std::vector<proto::Device> devices = {nas};
  // No device in the list has this id, so its first four bytes are written in hex instead of a
  // name. The fifth, 0xff, shows that the text stops there.
  const proto::EndpointId stranger(proto::EndpointId::Array{0x0a, 0x1b, 0x2c, 0x3d, 0xff});
  struct Case {
    WishChange change;
    std::string words;
  };
  // Devices in the list appear by name. A record holds its address before its name but is read out
  // the other way round, and a setting without a value is left out of the line.
  const std::vector<Case> cases = {
      {add_rule("ann", "nas", "", "22"), "add rule ann -> nas ports 22"},
      {add_rule("ann", "nas", "read", ""), "add rule ann -> nas read"},
      {{WishChange::RemoveRule{4}}, "remove rule 4"},
      {{WishChange::Tags{id_starting_with(7), {"web", "db"}, {"old"}}},
       "tags of nas: +web +db -old"},
      {{WishChange::SetRole{"ann@example.org", proto::MemberRole::Admin}},
       "ann@example.org becomes admin"},
      {{WishChange::RemovePerson{"ann@example.org"}}, "remove ann@example.org"},
      {{WishChange::RemoveDevice{stranger}}, "remove device 0a1b2c3d"},
      {{WishChange::Names{proto::NamesPart::Server, true, "9.9.9.9", ""}},
       "add name server 9.9.9.9"},
      {{WishChange::Names{proto::NamesPart::Record, false, "10.0.0.1", "nas.home"}},
       "remove record nas.home -> 10.0.0.1"},
      {{WishChange::Names{proto::NamesPart::Server, true, "10.0.0.53", "corp"}},
       "add name server 10.0.0.53 for corp"},
      {{WishChange::EncryptNames{false}}, "encrypted names off"},
      {{WishChange::Settings{true, 30}},
       "settings: approving devices on, devices unseen for 30 days removed"},
      {{WishChange::Settings{std::nullopt, 30}}, "settings: devices unseen for 30 days removed"},
      {{WishChange::Invite{"bo@example.org", proto::MemberRole::Member, 3600}},
       "invite bo@example.org as member for 3600 s"},
      {{WishChange::CreateKey{true, proto::MemberRole::Member, true, 60}},
       "join key for a machine, more than once, for 60 s"},
      {{WishChange::CreateKey{false, proto::MemberRole::Admin, false, 60}},
       "join key for a device of a admin, for 60 s"},
      {{WishChange::RevokeKey{"ab12"}}, "revoke join key ab12"},
      {{WishChange::Approve{id_starting_with(7)}}, "approve nas"},
      {{WishChange::Update{{id_starting_with(7), stranger}}}, "update 2 machines"},
      {{WishChange::UpdateChannel{proto::UpdateChannel::Stable}}, "update channel stable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_wish_change(devices, c.change), c.words);
  }
}

TEST(WishWords, ALongWishIsCutToSixHundredCharacters) {
  // "remove rule 1" is 13 characters; with "; " between, n of them make 15 n - 2.
  const auto rules = [](std::size_t count, std::uint64_t last) {
    // `count` must be at least 1, because back() on an empty vector is undefined.
    std::vector<WishChange> changes(count, WishChange{WishChange::RemoveRule{1}});
    changes.back() = WishChange{WishChange::RemoveRule{last}};
    return changes;
  };
  // 39 changes of 13 characters and a last one of 15 make exactly 600.
  const std::string exact = describe_wish({}, rules(40, 100));
  EXPECT_EQ(exact.size(), 600u);
  // At exactly 600 characters nothing is cut: the text still ends in its own last number.
  EXPECT_EQ(exact.substr(exact.size() - 3), "100");
  // One more digit makes 601 characters, so the text keeps its first 597 and gets three dots,
  // which is 600 again.
  const std::string cut = describe_wish({}, rules(40, 1000));
  EXPECT_EQ(cut.size(), 600u);
  EXPECT_EQ(cut.substr(597), "...");
  EXPECT_EQ(cut.substr(0, 597), exact.substr(0, 597));
}

} // namespace
} // namespace quorvel::control
