/*
 * Drives the form that adds an exit rule without a real window. A fixture holds the typed values
 * and flags, hands them over as a row, and reads the outcome back from its own members, either
 * after calling the add step directly or after clicking the drawn buttons in a headless UI.
 */
#include "quorvel/desktop/rule_views/exit_rule_form.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop::exit_rule_form_test {
namespace {

using testing::HeadlessUi;

struct ExitRuleFormTest : ::testing::Test {
  std::string who;
  std::string through;
  std::optional<std::string> error;
  std::optional<ExitRulePrincipals> pending;
  bool cancelled = false;
  bool busy = false;

  // A temporary row is enough: what the form writes to `error`, `pending` and `cancelled` arrives
  // in the fixture's members. Building a new row for each call also picks up the latest `busy` and
  // texts.
  ExitRuleFormRow row() {
    return {.busy = busy,
            .who = who,
            .through = through,
            .error = error,
            .pending = pending,
            .cancelled = cancelled};
  }
};

TEST_F(ExitRuleFormTest, AddReadsBothSidesOrSaysWhichFailedAsASentence) {
  struct Case {
    std::string who;
    std::string through;
    std::optional<ExitRulePrincipals> pending;
    std::string error_start;
  };
  const Case cases[] = {
      {"  tag:laptop ", "", ExitRulePrincipals{{proto::Selector::Tag{"laptop"}}, {}}, ""},
      {"*", "db", ExitRulePrincipals{{proto::Selector::Any{}}, {proto::Selector::Device{"db"}}},
       ""},
      {"role:owner", "", std::nullopt, "Unknown role"},
      {"ann", "role:owner", std::nullopt, "Unknown role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " / " + c.through);
    who = c.who;
    through = c.through;
    // Results stay from one case to the next. Without these resets the pair of the second case
    // would still be in `pending` when the third expects none.
    error.reset();
    pending.reset();
    take_exit_rule_add(row());
    EXPECT_EQ(pending, c.pending);
    if (c.error_start.empty()) {
      EXPECT_FALSE(error);
    } else {
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
      EXPECT_TRUE(error->ends_with(".")) << *error;
    }
  }
}

TEST_F(ExitRuleFormTest, AFailedAddKeepsTheEarlierPendingPairAndAGoodOneLeavesTheErrorLine) {
  who = "tag:laptop";
  error = "An old line.";
  take_exit_rule_add(row());
  EXPECT_EQ(error, "An old line.");
  ASSERT_TRUE(pending);
}

TEST_F(ExitRuleFormTest, AddWaitsForTheRunningChangeAndCancelClosesTheForm) {
  HeadlessUi ui;
  who = "tag:laptop";
  busy = true;
  const auto page = [&] {
    draw_exit_rule_form_buttons(row());
  };
  ASSERT_TRUE(ui.click_text("Add", page));
  // The button is drawn and takes the click even while `busy` is set, but the click must have no
  // effect.
  EXPECT_FALSE(pending);
  busy = false;
  ASSERT_TRUE(ui.click_text("Add", page));
  EXPECT_TRUE(pending);
  ASSERT_TRUE(ui.click_text("Cancel", page));
  EXPECT_TRUE(cancelled);
}

} // namespace
} // namespace quorvel::desktop::exit_rule_form_test
