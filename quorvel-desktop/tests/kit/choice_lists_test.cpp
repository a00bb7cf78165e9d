/*
 * Checks the lists of choices behind the picker rows, first as plain data and then as rows drawn
 * and clicked in a HeadlessUi. The data tests compare labels, their order and the stored values,
 * and look up which item belongs to a current value. The row tests wrap a show function in a
 * RowPage, draw a frame so that the text can be found, then click through it. The picked value is
 * written to a local variable that the row's lambda captured by reference, so each test reads its
 * result there.
 */
#include "quorvel/desktop/kit/choice_lists.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// Keeps the order of the items, so comparing two label vectors checks the order as well as the
// wording.
template <class V> std::vector<std::string> labels_of(const std::vector<Choice<V>>& items) {
  std::vector<std::string> labels;
  for (const auto& item : items) {
    labels.push_back(item.label);
  }
  return labels;
}

TEST(ChoiceLists, TheItemsOfEachListInOrder) {
  using Labels = std::vector<std::string>;
  // The keep list gains a fifth item only when the current number of days is not among these four.
  // 0 is "Keep forever" and 30 is already offered, so both give exactly this list, while 7 adds
  // "Keep 7 days" at the end.
  const Labels fixed_keep = {"Keep forever", "Keep 30 days", "Keep 90 days", "Keep a year"};
  struct Case {
    const char* what;
    Labels labels;
    Labels expected;
  };
  // The second account has the same name as a fixed choice. Both must stay in the list, because
  // they are different values behind one label.
  const std::vector<std::string> accounts = {"deploy", "As the wider choice says"};
  const Case cases[] = {
      {"update channel", labels_of(update_channel_items()), {"Stable", "Dev"}},
      {"keep 30: nothing added", labels_of(activity_keep_items(30)), fixed_keep},
      {"keep 0: nothing added", labels_of(activity_keep_items(0)), fixed_keep},
      {"keep 7 days",
       labels_of(activity_keep_items(7)),
       {"Keep forever", "Keep 30 days", "Keep 90 days", "Keep a year", "Keep 7 days"}},
      {"keep 1 day",
       labels_of(activity_keep_items(1)),
       {"Keep forever", "Keep 30 days", "Keep 90 days", "Keep a year", "Keep 1 day"}},
      {"run as",
       labels_of(run_as_items(accounts)),
       {"As the wider choice says", "The agent's own account", "deploy",
        "As the wider choice says"}},
      {"join key",
       labels_of(key_lifetime_items()),
       {"1 hour", "1 day", "7 days", "30 days", "Never"}},
      {"invitation", labels_of(invite_lifetime_items()), {"1 hour", "1 day", "7 days"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.labels, c.expected);
  }
  // Labels alone do not prove what a pick would store. The added item must carry the 7 days it
  // names, and "Never" must carry 0.
  EXPECT_EQ(activity_keep_items(7).back().value, 7u);
  EXPECT_EQ(key_lifetime_items().back().value, 0u);
}

TEST(ChoiceLists, TheCurrentKeyMatchesOnlyItsOwnKind) {
  // The two fixed choices come first, so these accounts land at index 2 and 3, in the order given
  // here.
  const std::vector<std::string> accounts = {"As the wider choice says", "deploy"};
  const std::vector<Choice<RunAsChoice>> run_as = run_as_items(accounts);
  struct Case {
    RunAsChoice current;
    std::size_t item; // the index of the item that matches, run_as.size() for none
  };
  const Case cases[] = {
      {FollowWider{}, 0},
      {AgentAccount{}, 1},
      // Named like a fixed choice, it is still the named account.
      {NamedAccount{"As the wider choice says"}, 2},
      {NamedAccount{"deploy"}, 3},
      {NamedAccount{"Deploy"}, run_as.size()},
      {NamedAccount{"deploy "}, run_as.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string* label = current_choice_label<RunAsChoice>(run_as, c.current);
    if (c.item == run_as.size()) {
      EXPECT_EQ(label, nullptr);
    } else {
      // Compares addresses, not text: items 0 and 2 have equal labels, so only the pointer tells
      // which of them matched. It points into run_as, which has to outlive the label.
      EXPECT_EQ(label, &run_as[c.item].label);
    }
  }
  const auto channels = update_channel_items();
  EXPECT_EQ(*current_choice_label<UpdateChannel>(channels, UpdateChannel::Dev), "Dev");
  // The numeric values are pinned apart from the display order: Stable is listed first but has the
  // value 1, so a list index must not be used as the channel.
  EXPECT_EQ(static_cast<std::uint8_t>(UpdateChannel::Dev), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(UpdateChannel::Stable), 1);
}

// A page with one row, whose picker button sits where the row started.
struct RowPage {
  std::function<bool()> row;
  ImVec2 start;
  // Holds the answer of the latest drawn frame only, since each call overwrites it.
  bool chosen = false;
  void operator()() {
    start = ImGui::GetCursorScreenPos();
    chosen = row();
  }
};

// Picks an item in two clicks: the first, on the text the closed row shows, opens the list, and
// the frame after it draws the items so that the second can find its label. Clearing chosen in
// between ties a later true to the item click. The page goes in by std::ref, so that chosen is
// written to the caller's object and not to a copy. The function returns void because ASSERT_TRUE
// needs that.
void choose(HeadlessUi& ui, RowPage& page, const std::string& shown, const std::string& item) {
  ASSERT_TRUE(ui.click_text(shown, std::ref(page))) << shown;
  ui.frame(std::ref(page));
  page.chosen = false;
  ASSERT_TRUE(ui.click_text(item, std::ref(page))) << item;
}

TEST(ChoiceLists, ANewJoinKeyShowsOneDayAndNeverStoresZero) {
  HeadlessUi ui;
  std::uint64_t lifetime = KEY_LIFETIME_DEFAULT_SECS;
  const auto items = key_lifetime_items();
  RowPage page{[&] {
    return show_key_lifetime_choice(lifetime, items);
  }};
  ui.frame(std::ref(page));
  ASSERT_TRUE(ui.find_text("It ends after"));
  const auto shown = ui.find_text("1 day");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->colour, TEXT);
  choose(ui, page, "1 day", "Never");
  EXPECT_TRUE(page.chosen);
  EXPECT_EQ(lifetime, 0u);

  // A lifetime the list does not offer becomes a day before the row is drawn.
  lifetime = 12;
  ui.frame(std::ref(page));
  EXPECT_EQ(lifetime, 86'400u);
}

TEST(ChoiceLists, TheInviteLifetimeStoresItsSecondsAndOffersNoNever) {
  HeadlessUi ui;
  std::uint64_t lifetime = INVITE_LIFETIME_DEFAULT_SECS;
  RowPage page{[&] {
    return show_invite_lifetime_choice(lifetime);
  }};
  ui.frame(std::ref(page));
  EXPECT_TRUE(ui.find_text("The invite expires after"));
  // The closed row is clicked by the label it shows, so this also checks that the default lifetime
  // reads "7 days".
  ASSERT_TRUE(ui.click_text("7 days", std::ref(page)));
  ui.frame(std::ref(page));
  // The list is open here, so a "Never" item would be found if there were one.
  EXPECT_FALSE(ui.find_text("Never"));
  page.chosen = false;
  ASSERT_TRUE(ui.click_text("1 day", std::ref(page)));
  EXPECT_TRUE(page.chosen);
  EXPECT_EQ(lifetime, 86'400u);
}

TEST(ChoiceLists, AKeyNoItemMatchesShowsThePlaceholderInMuted) {
  HeadlessUi ui;
  // No account in the list is called "gone", so the current value has no item and no label to
  // show.
  RunAsChoice current = NamedAccount{"gone"};
  const std::vector<std::string> accounts = {"deploy"};
  const auto items = run_as_items(accounts);
  RowPage page{[&] {
    return show_run_as_choice(true, "web-1", current, items);
  }};
  ui.frame(std::ref(page));
  const auto placeholder = ui.find_text("Choose");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->colour, MUTED);
  choose(ui, page, "Choose", "deploy");
  EXPECT_TRUE(page.chosen);
  EXPECT_EQ(current, RunAsChoice(NamedAccount{"deploy"}));
}

TEST(ChoiceLists, ADisabledRowIsDimmedAndDoesNotOpen) {
  // The enabled pass shows that the same click does open the list, which gives the disabled pass
  // its meaning.
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    HeadlessUi ui;
    std::uint32_t days = 30;
    const auto items = activity_keep_items(days);
    RowPage page{[&] {
      return show_activity_keep_choice(enabled, days, items);
    }};
    ui.frame(std::ref(page));
    const auto shown = ui.find_text("Keep 30 days");
    ASSERT_TRUE(shown);
    // Dimmed: the label's alpha is multiplied by the theme's disabled opacity.
    EXPECT_EQ(shown->colour.a < 255, !enabled);
    ui.click_text("Keep 30 days", std::ref(page));
    ui.frame(std::ref(page));
    // The closed row shows only "Keep 30 days", so finding "Keep a year" means that the list is
    // open.
    EXPECT_EQ(ui.find_text("Keep a year").has_value(), enabled);
  }
}

} // namespace
} // namespace quorvel::desktop::kit
