/*
 * Checks how a list of wished changes becomes a plan that can be shown to a person and compared
 * with a later one. The shape check looks at the list alone, while planning works the changes one
 * after another into a draft of the office network and gives each one a view. What the changes do
 * together, and the first reason to refuse the wish, end up in the same plan. The last test
 * compares two such plans, using the changes to tell which view belongs to which kind of change.
 */
#include "quorvel/mesh/website/wish_plan.h"

#include "wish_plan_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using proto::WishChange;
using testing::id_of;
using testing::NAS;
using testing::office_context;
using testing::wish_of;

// Both tag lists are empty, which planning refuses with "There are no tags to change.", so this is
// the change to use where one of several has to fail.
const WishChange NO_TAGS = wish_of(WishChange::Tags{NAS, {}, {}});
// Touches nobody's access, so it yields no access lines and can fill a list or sit beside another
// change without altering what that one says.
const WishChange APPROVE_NEW = wish_of(WishChange::Settings{true, std::nullopt});
const WishChange UPDATE_NAS = wish_of(WishChange::Update{{NAS}});
const WishChange STABLE = wish_of(WishChange::UpdateChannel{proto::UpdateChannel::Stable});
// The admin role is what makes this invite stand out; the member invites further down go through
// planning without that.
const WishChange ADMIN_INVITE =
    wish_of(WishChange::Invite{"carl@example.org", MemberRole::Admin, 3600});

// Plans on an office where no device waits to be let in. The placeholder secrets have to match the
// changes in number, hence the size passed on.
PlannedWish plan_on_office(const std::vector<WishChange>& changes) {
  return plan_wish(office_context(), changes, placeholder_secrets(changes.size()));
}

TEST(CheckWishShape, RefusesWhatNoWishMayHold) {
  struct Case {
    // No value means that the shape is accepted; otherwise this is the whole sentence to show.
    std::string name;
    std::vector<WishChange> changes;
    std::optional<std::string> want;
  };
  // One more than the 253 that pass. The same machine is repeated, which the shape check accepts:
  // it goes by the length of the list and does not look for duplicates.
  const std::vector<EndpointId> devices_254(254, NAS);
  // One more than the 40 that pass further down, where they are split 20 and 20 over the two lists
  // of a tags change.
  const std::vector<std::string> names_41(41, "web");
  // Limits are tried on both sides: 20 and 21 changes, 253 and 254 devices, 40 and 41 tags. A
  // refused text is quoted with its own quotes and line breaks escaped, so a\"b and a line break
  // cannot break the sentence apart. The case with every allowed character also has an empty last
  // text, which passes. Updates may stand next to each other, but not next to a change of another
  // kind.
  const std::vector<Case> cases = {
      {"no change", {}, "A wish has 1 to 20 changes, and this one has 0."},
      {"21 changes", std::vector<WishChange>(21, APPROVE_NEW),
       "A wish has 1 to 20 changes, and this one has 21."},
      {"20 changes", std::vector<WishChange>(20, APPROVE_NEW), std::nullopt},
      {"254 devices to update",
       {wish_of(WishChange::Update{devices_254})},
       "Too many machines at once."},
      {"253 devices to update",
       {wish_of(WishChange::Update{std::vector<EndpointId>(253, NAS)})},
       std::nullopt},
      {"41 tags", {wish_of(WishChange::Tags{NAS, names_41, {}})}, "Too many names at once."},
      {"40 tags in both lists",
       {wish_of(WishChange::Tags{NAS, std::vector<std::string>(20, "a"),
                                 std::vector<std::string>(20, "b")})},
       std::nullopt},
      {"a text with a space",
       {wish_of(WishChange::AddRule{"user:bo@example.org", "my nas", "read", ""})},
       "\"my nas\" is not a name or a number."},
      {"a text with a quote",
       {wish_of(WishChange::RemovePerson{"a\"b\n"})},
       "\"a\\\"b\\n\" is not a name or a number."},
      {"a text of 254 bytes",
       {wish_of(WishChange::RevokeKey{std::string(254, 'a')})},
       "\"" + std::string(254, 'a') + "\" is not a name or a number."},
      {"every allowed character",
       {wish_of(WishChange::Names{proto::NamesPart::Record, true, "az-AZ_09*+,./:@", ""})},
       std::nullopt},
      {"three updates", {UPDATE_NAS, UPDATE_NAS, UPDATE_NAS}, std::nullopt},
      {"an update with another change",
       {UPDATE_NAS, NO_TAGS},
       "Updates are asked for on their own, not together with other changes. Ask for them on "
       "their own on the website."},
      {"the channel alone", {STABLE}, std::nullopt},
      {"the channel with an update",
       {STABLE, UPDATE_NAS},
       "The update channel is asked for on its own, not together with other changes. Ask for "
       "it on its own on the website."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_wish_shape(c.changes), c.want);
  }
}

// The refused change sits in the middle, so the test sees both that the one before it is kept and
// that the one after it is still planned.
TEST(PlanWish, ARefusedChangeIsShownAndPutBack) {
  const std::vector<WishChange> changes = {APPROVE_NEW, NO_TAGS,
                                           wish_of(WishChange::Tags{NAS, {"web"}, {}})};
  const PlannedWish planned = plan_on_office(changes);
  // A refused change keeps its place in the list, so view i still belongs to change i. The size is
  // asserted because the lines below index into the views.
  ASSERT_EQ(planned.plan.views.size(), 3u);
  // The reason for the refusal stands in as the title, and there are no lines, no mark and no
  // code.
  EXPECT_EQ(planned.plan.views[1],
            (WishView{"There are no tags to change.", {}, false, std::nullopt}));
  EXPECT_EQ(planned.plan.problem, "There are no tags to change.");
  // No view of all changes together, and no access lines on the last one.
  EXPECT_EQ(planned.plan.views[2].lines.size(), 1u);
  // Three were asked for and the refused one is left out, so this list is shorter than the views
  // and its positions no longer match theirs.
  EXPECT_EQ(planned.changes.size(), 2u);
  // Putting back the second change must not undo the first, which set this.
  EXPECT_TRUE(planned.draft.document.settings.approve_devices);
}

// Either invite would pass on its own. The second is refused because it is planned on the draft
// that already holds the first, so the order of the changes matters.
TEST(PlanWish, ASecondChangeSeesWhatTheFirstDid) {
  const std::vector<WishChange> changes = {
      wish_of(WishChange::Invite{"carl@example.org", MemberRole::Member, 60}),
      wish_of(WishChange::Invite{"carl@example.org", MemberRole::Member, 60})};
  const PlannedWish planned = plan_on_office(changes);
  EXPECT_EQ(planned.plan.problem, "carl@example.org is already in this network.");
}

// Standing out is not a problem in itself: alone, the change is marked and can go ahead. With any
// company, even a harmless setting, the plan stays marked and gets a problem as well.
TEST(PlanWish, AChangeThatStandsOutIsAskedForAlone) {
  const PlannedWish alone = plan_on_office({ADMIN_INVITE});
  EXPECT_TRUE(alone.plan.stands_out);
  EXPECT_EQ(alone.plan.problem, std::nullopt);

  const PlannedWish together = plan_on_office({ADMIN_INVITE, APPROVE_NEW});
  EXPECT_TRUE(together.plan.stands_out);
  EXPECT_EQ(together.plan.problem,
            "A change that stands out has to be asked for on its own. Ask for it on its own on "
            "the website.");
}

// Each case is a single change, so its access lines are on its own view and no view of all changes
// together follows.
TEST(PlanWish, SaysWhoGetsAndLosesAccess) {
  struct Case {
    std::string name;
    std::vector<WishChange> changes;
    std::vector<std::string> want_lines;
    // Left out by the cases that do not stand out.
    bool stands_out = false;
  };
  const std::string nas_line = testing::gave_itself("nas", NAS);
  // Two cases with no access gained differ on purpose: a rule that Ann's devices do not need says
  // that nobody gets or loses access, while a setting that has nothing to do with access says
  // nothing. When a machine is removed, its name and code come first, and the lost permissions
  // still use its name although the draft no longer has it. For the shell on "*", the warning
  // comes before the access lines.
  const std::vector<Case> cases = {
      {"a permission gained",
       {wish_of(WishChange::AddRule{"user:bo@example.org", "nas", "read", ""})},
       {"tablet of bo@example.org gets read on nas."}},
      {"ports gained",
       {wish_of(WishChange::AddRule{"user:bo@example.org", "nas", "", "443"})},
       {"tablet of bo@example.org may reach ports 443 instead of no ports on nas."}},
      {"a rule that changes nothing",
       {wish_of(WishChange::AddRule{"user:ann@example.org", "nas", "read", ""})},
       {"Nobody gets or loses access with it."}},
      {"a change that touches no access", {APPROVE_NEW}, {}},
      {"a removed machine is still named",
       {wish_of(WishChange::RemoveDevice{NAS})},
       {nas_line,
        "laptop of ann@example.org loses exec, shell, read, write, screen, device, usb on nas.",
        "tablet of bo@example.org loses exec on nas.",
        "phone of ann@example.org loses exec, shell, read, write, screen, device, usb on nas."}},
      {"a shell on every machine",
       {wish_of(WishChange::AddRule{"user:bo@example.org", "*", "shell", ""})},
       {"A shell or commands are then allowed on every machine.",
        "tablet of bo@example.org gets shell on nas."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlannedWish planned = plan_on_office(c.changes);
    // Stops the case here if the count is wrong, since the checks below read the first view.
    ASSERT_EQ(planned.plan.views.size(), 1u);
    EXPECT_EQ(planned.plan.views[0].lines, c.want_lines);
    EXPECT_EQ(planned.plan.views[0].stands_out, c.stands_out);
    EXPECT_EQ(planned.plan.problem, std::nullopt);
  }
}

// Eleven new machines give Bo's tablet eleven access lines. Eight are written out and the rest are
// counted, so 11 - 8 = 3 appears in the ninth line.
TEST(PlanWish, CountsTheAccessLinesBeyondEight) {
  WishContext context = office_context();
  for (std::uint8_t i = 0; i < 11; ++i) {
    // The ids, names and the number 20 + i all differ per machine, so that none of the eleven
    // clashes with another; the shared tag is what the rule below aims at.
    context.draft.document.devices.push_back({id_of(static_cast<std::uint8_t>(0xa0 + i)),
                                              "lab" + std::to_string(i),
                                              proto::Place::Machine,
                                              MemberRole::Member,
                                              std::nullopt,
                                              {"lab"},
                                              static_cast<std::uint16_t>(20 + i),
                                              testing::T0});
  }
  // The machines were pushed straight into the draft, so the context is built again from it before
  // planning.
  context = make_wish_context(context.draft, {}, context.self);
  const std::vector<WishChange> changes = {
      wish_of(WishChange::AddRule{"user:bo@example.org", "tag:lab", "read", ""}), APPROVE_NEW};
  const PlannedWish planned = plan_wish(context, changes, placeholder_secrets(2));
  // Two changes give two views and a third for all of them together, which is where the access
  // lines are checked.
  ASSERT_EQ(planned.plan.views.size(), 3u);
  const WishView& together = planned.plan.views[2];
  EXPECT_EQ(together.title, "All of these changes together");
  ASSERT_EQ(together.lines.size(), 9u);
  EXPECT_EQ(together.lines[0], "tablet of bo@example.org gets read on lab0.");
  EXPECT_EQ(together.lines[8], "And 3 more.");
}

// The wish names the device by id alone. The name and the rest come from the waiting list in the
// context, and the plan hands that whole entry back as the one to let in.
TEST(PlanWish, ALetInDeviceShowsItsCodeAndIsLetIn) {
  proto::Waiting desk;
  desk.id = id_of(0x40);
  desk.name = "desk";
  desk.place = proto::Place::Machine;
  const std::vector<WishChange> changes = {wish_of(WishChange::Approve{desk.id})};
  const PlannedWish planned =
      plan_wish(office_context({desk}), changes, placeholder_secrets(changes.size()));
  ASSERT_EQ(planned.plan.views.size(), 1u);
  EXPECT_EQ(planned.plan.views[0].code, testing::code_of(desk.id));
  EXPECT_EQ(planned.plan.let_in, std::vector<proto::Waiting>{desk});
}

// The secret at index i is filled with i % 255 + 1: index 0 gives 1, index 254 gives 255, and
// index 255 gives 1 again instead of a zero byte.
TEST(PlaceholderSecrets, CountFromOneAndWrapAfter255) {
  const std::vector<Bytes32> secrets = placeholder_secrets(256);
  EXPECT_EQ(secrets[0][0], 1);
  EXPECT_EQ(secrets[0][31], 1);
  EXPECT_EQ(secrets[254][5], 255);
  EXPECT_EQ(secrets[255][5], 1);
}

// Compares a freshly made plan with the one that was shown. An update may have lost lines from its
// end since then; any other difference tried here makes the plans differ.
TEST(SamePlan, AllowsOnlyUpdateLinesToGoMissingAtTheEnd) {
  const WishPlan shown{
      {{"Update", {"a", "b"}, false}, {"Other", {"c"}, false}}, {}, std::nullopt, false};
  // View i is judged by change i. With this list both views may lose lines, with the next one just
  // the first may.
  const std::vector<WishChange> updates = {UPDATE_NAS, UPDATE_NAS};
  const std::vector<WishChange> update_then_other = {UPDATE_NAS, APPROVE_NEW};
  struct Case {
    std::string name;
    WishPlan fresh;
    std::vector<WishChange> changes;
    bool same;
  };
  // Copies the shown plan and makes one edit, so each case differs from it in a single point.
  auto changed = [&](auto edit) {
    WishPlan plan = shown;
    edit(plan);
    return plan;
  };
  // Clearing the second view's lines appears twice: it is a difference when that view belongs to a
  // setting, and none when it belongs to an update. Losing "a" but keeping "b" is a difference
  // even for an update, because what is left has to be the beginning of the shown lines.
  const std::vector<Case> cases = {
      {"the same", shown, update_then_other, true},
      {"an update's last line gone", changed([](WishPlan& p) { p.views[0].lines = {"a"}; }),
       update_then_other, true},
      {"an update's first line gone", changed([](WishPlan& p) { p.views[0].lines = {"b"}; }),
       update_then_other, false},
      {"an update's line added", changed([](WishPlan& p) { p.views[0].lines.push_back("x"); }),
       update_then_other, false},
      {"another change's line gone", changed([](WishPlan& p) { p.views[1].lines.clear(); }),
       update_then_other, false},
      {"an update's line gone from the second view",
       changed([](WishPlan& p) { p.views[1].lines.clear(); }), updates, true},
      {"a title changed", changed([](WishPlan& p) { p.views[0].title = "x"; }), updates, false},
      {"a view stands out", changed([](WishPlan& p) { p.views[1].stands_out = true; }), updates,
       false},
      {"the plan stands out", changed([](WishPlan& p) { p.stands_out = true; }), updates, false},
      {"a problem", changed([](WishPlan& p) { p.problem = "no"; }), updates, false},
      {"a code changed", changed([](WishPlan& p) { p.views[1].code = "ABCE"; }), updates, false},
      {"a view more", changed([](WishPlan& p) { p.views.push_back({}); }), updates, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the first two arguments matters: lines may be missing from the fresh plan, not
    // from the shown one.
    EXPECT_EQ(same_plan(c.fresh, shown, c.changes), c.same);
  }
}

} // namespace
} // namespace quorvel::mesh
