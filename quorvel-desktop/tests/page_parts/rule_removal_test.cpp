/*
 * Paints a remove button for each rule in a list, clicks them and checks which removal ends up
 * pending. page() notes where each button stands, and click_card() draws a frame to fill those
 * positions before it clicks by index. A click sets the fixture's optional PendingRuleRemoval and
 * leaves the list alone, so the tests can change or drop the list afterwards and look at what was
 * kept.
 */
#include "quorvel/desktop/page_parts/rule_removal.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <imgui.h>

#include <memory>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using proto::Selector;

proto::Rule rule_of(std::uint64_t id, Selector from, Selector to) {
  return proto::Rule{id, proto::RuleSpec{std::move(from), std::move(to), proto::Permissions{}}};
}

struct RuleRemovalTest : ::testing::Test {
  testing::HeadlessUi ui;
  // The page's list, which a refresh may replace while its dialog asks.
  std::unique_ptr<std::vector<proto::Rule>> rules = std::make_unique<std::vector<proto::Rule>>();
  std::optional<PendingRuleRemoval> pending;
  std::vector<ImVec2> buttons;

  void page() {
    // Runs on each frame, so the old positions go first; otherwise they would pile up and an index
    // would point at an earlier frame's button.
    buttons.clear();
    for (const proto::Rule& rule : *rules) {
      // The buttons share one label, so the rule's id keeps their ImGui ids apart; without it a
      // click could not be told from one on another card.
      ImGui::PushID(static_cast<int>(rule.id));
      draw_remove_rule_button(rule, pending);
      // Refers to the last item drawn, so it must come straight after the button.
      const ImVec2 at = ImGui::GetItemRectMin();
      buttons.push_back(ImVec2(at.x + 12, at.y + 12));
      ImGui::PopID();
    }
  }
  void click_card(std::size_t index) {
    const auto frame = [this] {
      page();
    };
    ui.frame(frame);
    ui.click(buttons.at(index), frame);
  }
};

TEST_F(RuleRemovalTest, EachCardShowsTheButtonInTheSecondaryStyle) {
  rules->push_back(rule_of(1, Selector{Selector::Any{}}, Selector{Selector::Any{}}));
  ui.frame([this] { page(); });
  const auto label = ui.find_text("Remove rule");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->colour, kit::TEXT);
  EXPECT_TRUE(ui.bounds_of(kit::SURFACE));
  EXPECT_FALSE(pending);
}

TEST_F(RuleRemovalTest, ASecondCardReplacesThePendingRemovalAndItsProgress) {
  rules->push_back(
      rule_of(7, Selector{Selector::Device{"laptop"}}, Selector{Selector::Tag{"web"}}));
  rules->push_back(
      rule_of(9, Selector{Selector::Role{proto::MemberRole::Admin}}, Selector{Selector::Any{}}));
  click_card(0);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->rule, rules->at(0));
  EXPECT_FALSE(pending->progress);

  // The first removal started, then the person chose another card.
  asio::io_context io;
  // io is not run here: progress only has to be set when the second card is chosen. The lambda
  // captures nothing, so its coroutine may outlive it.
  pending->progress = start_action(
      io.get_executor(),
      []() -> asio::awaitable<base::Result<void>> {
        co_return base::ok();
      }(),
      [] {});
  click_card(1);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->rule.id, 9u);
  EXPECT_FALSE(pending->progress) << "the new removal has not started";
}

TEST_F(RuleRemovalTest, ThePendingRuleIsACopyThatOutlivesTheList) {
  struct Case {
    const char* what;
    Selector from;
    Selector to;
  };
  const Case cases[] = {
      {"any to any", Selector{Selector::Any{}}, Selector{Selector::Any{}}},
      {"a person to a tag", Selector{Selector::User{"ada@example.org"}},
       Selector{Selector::Tag{"db"}}},
      {"a role to a device", Selector{Selector::Role{proto::MemberRole::Member}},
       Selector{Selector::Device{"nas"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::Rule rule = rule_of(3, c.from, c.to);
    // Gives the rule permissions of its own, so that the comparison at the end covers them too.
    rule.spec.allow = proto::Permissions{0x05};
    rules = std::make_unique<std::vector<proto::Rule>>(1, rule);
    // Emptied so that what is pending later can only come from this round's click.
    pending.reset();
    click_card(0);
    // A refresh of the page drops the list the card was drawn from.
    rules->front().spec.from = Selector{Selector::Device{"changed"}};
    // The element was changed while the list still existed, and now it is freed. The local rule
    // saw neither step, so equality with it shows that pending holds its own copy.
    rules.reset();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->rule, rule);
    // page() dereferences the pointer, so it is not left null.
    rules = std::make_unique<std::vector<proto::Rule>>();
  }
}

} // namespace
} // namespace quorvel::desktop
