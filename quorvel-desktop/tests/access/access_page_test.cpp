/*
 * Draws the Access page without a window and checks the texts and the page's state after each
 * step. The fixture puts loaded data straight into the page's loaders, so no control plane is
 * needed, and each frame goes through the same three steps: take finished outcomes, draw, apply
 * what was asked. Tests load data first, then draw frames, then look; a click needs further frames
 * before its effect can be seen.
 */
#include "quorvel/desktop/access/access_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>

#include <imgui.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::access_page_checks {
namespace {

using proto::Selector;

constexpr float WIDTH = 1100;
constexpr float HEIGHT = 760;

// Members are made in the order they stand in and destroyed in reverse: `state` uses the executor
// of `io` and the path of `folder`, so both must stay above it, and `page`, which may hold running
// actions, goes before `io` does.
struct AccessPageUi : ::testing::Test {
  boost::asio::io_context io;
  base::testing::TempFolder folder;
  testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  AppState state{.runtime = io.get_executor(),
                 .repaint = [] {},
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown{Page::Access, true};
  std::vector<Host> saved;
  AccessPage page;
  std::vector<proto::Device> devices;
  // No test here sets this, so a confirmed change stops at the error about the unknown control
  // plane instead of starting an action.
  bool control_known = false;
  std::function<void()> draw = [this] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    // A margin, as the app's page area has: a glyph on the child's very edge is clipped.
    ImGui::Indent(16);
    PageContext context{state, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    // Outcomes are taken before drawing, so a finished removal already shows in this frame's list.
    // What the user asks for is known only after drawing, so its effect shows a frame later.
    take_access_outcomes(page, state.toasts);
    const AccessAsked asked = draw_access(page, AccessView{devices, {}, control_known});
    apply_access_asked(page, asked, control_known, page.links->asker, context);
    ImGui::Unindent(16);
    ImGui::EndChild();
  };

  // "web" is the one machine at the start, which is why the sentences the tests expect end in "on
  // web".
  AccessPageUi() {
    ui.use_app_style();
    proto::Device web;
    web.name = "web";
    devices.push_back(web);
  }
  // Fills all three loaders, with Ada, an admin, as the only person. A call with no rules means
  // "loaded and empty", which the page treats differently from never having loaded.
  void load(std::vector<proto::Rule> rules, std::vector<proto::PortRule> ports = {}) {
    page.rules_loader.set_value(
        {std::move(rules), {{"ada@example.com", "Ada", proto::MemberRole::Admin}}});
    page.ports_loader.set_value(std::move(ports));
    page.subnets_loader.set_value({});
  }
  bool shows(const std::string& text) { return ui.find_text(text).has_value(); }
  // More than one frame by default, because ImGui settles some sizes from the frame before and a
  // click's result is applied only after drawing. Tests that check for a change on the very next
  // frame call ui.frame() instead.
  void frames(int count = 3) {
    for (int i = 0; i < count; ++i) {
      ui.frame(draw);
    }
  }
};

// Anyone, on any machine, with all permissions; the page shows its starter notice for a rule of
// this form.
proto::Rule starter(std::uint64_t id) {
  return {id, {{Selector::Any{}}, {Selector::Any{}}, proto::ALL_PERMISSIONS}};
}

TEST_F(AccessPageUi, TheStarterRuleSaysWhatItDoesToTheOthers) {
  struct Case {
    const char* name;
    std::vector<proto::Rule> rules;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"alone",
       {starter(1)},
       "New networks start with this rule. Add a rule for admins and rules for the others, then "
       "remove it."},
      {"with another",
       {starter(1), {2, {{Selector::Role{proto::MemberRole::Admin}}, {Selector::Any{}}, {0x02}}}},
       "While this rule is here, the other rules make no difference. Remove it when they cover "
       "everyone."},
  };
  // The page lives on through the loop, so each load replaces the rules of the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.rules);
    frames();
    EXPECT_TRUE(shows(c.notice));
    EXPECT_TRUE(shows("Everyone can do everything on all machines"));
    EXPECT_TRUE(shows("Rule 1 · Now: Ada on web"));
  }
}

TEST_F(AccessPageUi, WithNoRuleOfAnyKindTheEmptyStateOffersTheEditor) {
  load({});
  frames();
  EXPECT_TRUE(shows("No access rules"));
  EXPECT_TRUE(shows("Nobody can use any machine until you add a rule."));
  ASSERT_TRUE(ui.click_text("Add rule", draw));
  frames();
  EXPECT_TRUE(page.editor.has_value());
  EXPECT_TRUE(shows("Add an access rule"));
}

// Without load() the loaders hold nothing, so the page can't tell yet whether there are rules: it
// must neither claim there are none nor open the editor, though the button is drawn.
TEST_F(AccessPageUi, BeforeTheFirstLoadAddRuleWaits) {
  frames();
  EXPECT_FALSE(shows("No access rules"));
  ASSERT_TRUE(shows("Add rule"));
  (void)ui.click_text("Add rule", draw);
  frames();
  EXPECT_FALSE(page.editor.has_value());
}

TEST_F(AccessPageUi, AConfirmedChangeWithoutTheControlPlaneSaysSoAndKeepsItsDialog) {
  load({starter(1), {5, {{Selector::User{"ada@example.com"}}, {Selector::Device{"web"}}, {0x02}}}},
       {{7, {{Selector::Any{}}, {Selector::Device{"web"}}, {{22, 22}}}}});
  frames();
  EXPECT_TRUE(shows("open shells"));
  EXPECT_TRUE(shows("open the port 22"));
  EXPECT_TRUE(shows("Rule 5 · Now: Ada on web"));
  EXPECT_TRUE(shows("Rule 7 · Now: Ada on web"));

  // The starter notice's button opens the confirmation of that rule.
  ASSERT_TRUE(ui.click_text("Remove rule", draw));
  frames();
  ASSERT_TRUE(page.remove_rule.has_value());
  EXPECT_EQ(page.remove_rule->rule.id, 1u);
  EXPECT_TRUE(shows("Remove this rule?"));
  // The dialog's own "Remove rule" is the last one drawn.
  const auto buttons = ui.find_texts("Remove rule");
  ASSERT_FALSE(buttons.empty());
  const testing::DrawnText& confirm = buttons.back();
  ui.click(ImVec2((confirm.min.x + confirm.max.x) / 2, (confirm.min.y + confirm.max.y) / 2), draw);
  frames();
  // The confirmation stays open and carries the error, so the user can try again, and no removal
  // has been started.
  ASSERT_TRUE(page.remove_rule.has_value());
  EXPECT_EQ(page.remove_rule->error, "the control plane is not known yet; try again in a moment");
  EXPECT_FALSE(page.removing_rule.has_value());
  EXPECT_TRUE(shows("the control plane is not known yet; try again in a moment"));
}

TEST_F(AccessPageUi, ARemovedRuleLeavesTheListOnTheFrameThatTakesTheResult) {
  const proto::Rule shells{
      5, {{Selector::User{"ada@example.com"}}, {Selector::Device{"web"}}, {0x02}}};
  const proto::PortRule ports{7, {{Selector::Any{}}, {Selector::Device{"web"}}, {{22, 22}}}};
  load({starter(1), shells}, {ports});
  frames();
  ASSERT_TRUE(shows("Rule 5 · Now: Ada on web"));
  ASSERT_TRUE(shows("Rule 7 · Now: Ada on web"));

  // Makes an action that succeeds with the given value. The value is passed as a parameter, not
  // captured: the inner lambda is gone at the end of this statement, before the coroutine runs,
  // while parameters are kept in the coroutine's own frame.
  auto done_with = [this](auto value) {
    using T = decltype(value);
    return start_typed_action<T>(
        io.get_executor(),
        [](T v) -> boost::asio::awaitable<base::Result<T>> {
          co_return v;
        }(value),
        [] {});
  };
  page.remove_rule = RemoveRuleConfirmation{shells, std::nullopt};
  page.removing_rule = done_with(shells);
  page.remove_ports = RemovePortsConfirmation{RuleForPorts{ports}, std::nullopt};
  page.removing_ports = done_with(RuleForPorts{ports});
  // Both actions finish here, before anything is drawn, so the single frame below is the one that
  // takes their results.
  io.run();
  ui.frame(draw);
  EXPECT_FALSE(shows("Rule 5 · Now: Ada on web"));
  EXPECT_FALSE(shows("Rule 7 · Now: Ada on web"));
  EXPECT_TRUE(shows("Rule 1 · Now: Ada on web"));
  EXPECT_FALSE(page.remove_rule.has_value());
  EXPECT_FALSE(page.remove_ports.has_value());
  // The rows went at once, without waiting for a fetch, yet all three lists are due to be loaded
  // again, the subnets too, though none of them was removed.
  EXPECT_TRUE(page.rules_loader.due());
  EXPECT_TRUE(page.ports_loader.due());
  EXPECT_TRUE(page.subnets_loader.due());
}

TEST_F(AccessPageUi, TheRowsAreMadeAgainWhenTheDevicesTheRulesOrTheWidthChange) {
  // Looks for the start of a line only, since the rest of it changes with the machines that match.
  const auto line_of = [this](std::string_view start) -> std::optional<testing::DrawnText> {
    for (const testing::DrawnText& text : ui.texts()) {
      if (text.text.starts_with(start)) {
        return text;
      }
    }
    return std::nullopt;
  };
  const proto::Rule on_db{5, {{Selector::Any{}}, {Selector::Device{"db"}}, {0x02}}};
  load({on_db});
  frames();
  ASSERT_TRUE(line_of("Rule 5 · "));
  // Only "web" exists so far, so the rule's line is drawn but names no match on "db".
  EXPECT_FALSE(shows("Rule 5 · Now: Ada on db"));
  // A machine that joins is matched on the next frame, though the rules stayed.
  proto::Device db;
  db.name = "db";
  devices.push_back(db);
  ui.frame(draw);
  EXPECT_TRUE(shows("Rule 5 · Now: Ada on db"));
  // A fetch that brings another rule replaces the rows.
  load({on_db, {6, {{Selector::Role{proto::MemberRole::Admin}}, {Selector::Any{}}, {0x04}}}});
  ui.frame(draw);
  const std::optional<testing::DrawnText> wide = line_of("Rule 6 · ");
  ASSERT_TRUE(wide);
  // The same rules on a narrow page are wrapped anew: the sentences take more lines.
  const auto narrow = [this] {
    // The same page in a child 260 wide instead of 1100. What draw_access returns is dropped, as
    // nothing is clicked here.
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(260, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    ImGui::Indent(16);
    draw_access(page, AccessView{devices, {}, control_known});
    ImGui::Unindent(16);
    ImGui::EndChild();
  };
  ui.frame(narrow);
  ui.frame(narrow);
  const std::optional<testing::DrawnText> wrapped = line_of("Rule 6 · ");
  ASSERT_TRUE(wrapped);
  // Rule 6 comes after rule 5, so the extra lines above it push its own line further down; a row
  // kept from the wide layout would leave it at the same height.
  EXPECT_GT(wrapped->min.y, wide->min.y);
}

TEST(RuleAvatars, EachKindOfWhoHasItsDiscAndAPersonTheirAvatar) {
  // The spaces around the name are deliberate: the avatar below is expected to have "Ada" without
  // them.
  const std::vector<proto::User> people = {{"#7", " Ada ", proto::MemberRole::Admin}};
  struct Case {
    Selector who;
    RuleAvatar want;
  };
  const Case cases[] = {
      {{Selector::Any{}}, {kit::IconKind::People}},
      {{Selector::Role{proto::MemberRole::Admin}}, {kit::IconKind::Shield}},
      {{Selector::Role{proto::MemberRole::Member}}, {kit::IconKind::People}},
      {{Selector::Device{"phone"}}, {kit::IconKind::Terminal}},
      {{Selector::Tag{"ops"}}, {kit::IconKind::Terminal}},
      {{Selector::User{"#7"}}, {kit::IconKind::People, "Ada", "#7"}},
      // A person the list does not know is drawn by the rule's reference.
      {{Selector::User{"#9"}}, {kit::IconKind::People, "#9", "#9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_avatar(c.who, people), c.want) << principal_label(c.who, people);
  }
}

TEST_F(AccessPageUi, ARuleForAPersonStartsWithTheirAvatar) {
  load({{5, {{Selector::User{"ada@example.com"}}, {Selector::Device{"web"}}, {0x02}}}});
  frames();
  const std::optional<testing::DrawnText> line = ui.find_text("Rule 5 · Now: Ada on web");
  ASSERT_TRUE(line);
  // Ada's initial in the disc left of the sentence, in the row's own height.
  bool found = false;
  // Only the position tells the avatar's letter from another "A". With a sentence whose left edge
  // is at 80 and which runs from 200 down to 216, the letter must end left of 80, reach below 160
  // and start above 216.
  for (const testing::DrawnText& initial : ui.find_texts("A")) {
    found = found || (initial.max.x < line->min.x && initial.max.y > line->min.y - 40 &&
                      initial.min.y < line->max.y);
  }
  EXPECT_TRUE(found);
}

TEST_F(AccessPageUi, NothingOfThisPageIsLeftOutOfTheBuild) {
  load({starter(1), {2, {{Selector::Role{proto::MemberRole::Admin}}, {Selector::Any{}}, {0x02}}}},
       {{7, {{Selector::Any{}}, {Selector::Device{"web"}}, {{22, 22}}}}});
  // Opens the editor as well, so that its texts are searched along with the list's.
  page.editor.emplace();
  frames();
  // The texts are gathered rather than checked one by one, so a failure prints all of them
  // together.
  std::vector<std::string> left_out;
  for (const testing::DrawnText& text : ui.texts()) {
    if (text.text.find("is not in this build yet") != std::string::npos) {
      left_out.push_back(text.text);
    }
  }
  EXPECT_EQ(left_out, std::vector<std::string>{});
}

} // namespace
} // namespace quorvel::desktop::access_page_checks
