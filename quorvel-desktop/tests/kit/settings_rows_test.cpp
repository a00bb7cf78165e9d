#include "quorvel/desktop/kit/settings_rows.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(SettingsRows, TheChannelCardShowsTheLastFailureAsASentence) {
  HeadlessUi ui;
  bool picker = false;
  ui.frame([&] {
    show_update_channel_card_body([] {}, [&] { picker = true; },
                                  std::string("the control plane does not answer"));
  });
  EXPECT_TRUE(picker);
  EXPECT_EQ(ui.find_text("The control plane does not answer.")->colour, RED);
}

TEST(SettingsRows, EachRowHasADividerAboveAndRemovesOnlyFromItsButton) {
  HeadlessUi ui;
  bool removed_first = false;
  bool removed_second = false;
  auto page = [&] {
    removed_first =
        add_page_row("ads.example.com", "Added to names without a dot", Badge{"Blocked", AMBER});
    removed_second = add_page_row("tracker.example.net", "");
  };
  ui.frame(page);
  // One divider per row, the first row's too.
  const auto dividers = ui.vertices_in(DIVIDER);
  std::vector<float> tops;
  for (const ImDrawVert& v : dividers) {
    if (std::find(tops.begin(), tops.end(), v.pos.y) == tops.end()) {
      tops.push_back(v.pos.y);
    }
  }
  EXPECT_EQ(tops.size(), 4u); // top and bottom edge of each 1-point line
  ASSERT_TRUE(ui.find_text("Blocked"));
  EXPECT_TRUE(ui.find_text("Added to names without a dot"));

  // A click on the text does nothing.
  auto text = ui.find_text("ads.example.com");
  ASSERT_TRUE(text);
  ui.click({text->min.x + 3, text->min.y + 3}, page);
  EXPECT_FALSE(removed_first);
  // The remove button sits at the right edge of the row.
  ImGui::SetCurrentContext(ui.context());
  const float right = 800 - ImGui::GetStyle().WindowPadding.x;
  ui.click({right - 14, text->min.y + 6}, page);
  EXPECT_TRUE(removed_first);
  EXPECT_FALSE(removed_second);
}

TEST(SettingsRows, ADisabledSwitchRowIgnoresClicks) {
  HeadlessUi ui;
  Response row;
  auto page = [&] {
    row = show_enabled_switch_row(false, "Allow exits", "", true);
  };
  ui.frame(page);
  ui.click({row.min.x + 10, row.min.y + 10}, page);
  EXPECT_FALSE(row.clicked);
}

} // namespace
} // namespace quorvel::desktop::kit
