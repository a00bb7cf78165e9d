#include "quorvel/desktop/kit/page_pieces.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(UpdateProgress, TheBarIsTheWidthLess200Within80And320) {
  EXPECT_FLOAT_EQ(update_bar_width(250), 80);
  EXPECT_FLOAT_EQ(update_bar_width(400), 200);
  EXPECT_FLOAT_EQ(update_bar_width(700), 320);
  EXPECT_EQ(update_progress_label({"build-server", "Downloading 40%", 0.4f}),
            "build-server: Downloading");
  EXPECT_EQ(update_progress_label({"build-server", "Installing", std::nullopt}),
            "build-server: Installing");
}

TEST(UpdateProgress, ALineShowsItsBarAndThenItsStatus) {
  HeadlessUi ui;
  auto built =
      ui.frame([] { show_update_progress_line({"laptop", "Downloading 50%", 0.5f}, 400); });
  EXPECT_FALSE(built.requests.repaint_now);
  auto bar = ui.bounds_of(ACCENT);
  ASSERT_TRUE(bar);
  EXPECT_NEAR(bar->max.x - bar->min.x, 100, 0.01);
  auto status = ui.find_text("Downloading 50%");
  ASSERT_TRUE(status);
  EXPECT_GT(status->min.x, bar->min.x + 200);

  auto waiting = ui.frame([] { show_version_wait_line(); });
  EXPECT_TRUE(waiting.requests.repaint_now);
  auto line = ui.find_text("Asking every device for its version. This can take a few seconds…");
  ASSERT_TRUE(line);
  EXPECT_EQ(to_string(line->colour), to_string(MUTED));
}

TEST(EmptyState, KeepsItsCircleAndIconSizesWhateverTheWidth) {
  for (float width : {300.0f, 1200.0f}) {
    SCOPED_TRACE(width);
    HeadlessUi ui({width, 600});
    ImVec2 at;
    bool actions = false;
    ui.frame([&] {
      at = ImGui::GetCursorScreenPos();
      show_empty_state(IconKind::Terminal, "No terminals open",
                       "Pick a machine to open a shell on it.", [&] { actions = true; });
    });
    EXPECT_TRUE(actions);
    auto circle = ui.bounds_of(shade(ACCENT, TINT));
    ASSERT_TRUE(circle);
    EXPECT_NEAR(circle->max.x - circle->min.x, 64, 0.5);
    auto icon = ui.bounds_of(ACCENT);
    ASSERT_TRUE(icon);
    EXPECT_GE(icon->min.x, at.x + 18 - 1);
    EXPECT_LE(icon->max.x, at.x + 46 + 1);
    EXPECT_TRUE(ui.find_text("No terminals open"));
    EXPECT_EQ(to_string(ui.find_text("Pick a machine to open a shell on it.")->colour),
              to_string(MUTED));
  }
}

TEST(AddRule, IsDisabledUntilThePageHasItsDataAndThenStartsAnEmptyForm) {
  struct Form {
    std::string who;
  };
  HeadlessUi ui;
  bool loaded = false;
  std::optional<Form> form = Form{"half typed"};
  Response button;
  auto page = [&] {
    button = show_add_rule_action(loaded, form);
  };
  ui.frame(page);
  ui.click({button.min.x + 10, button.min.y + 10}, page);
  EXPECT_FALSE(button.clicked);
  EXPECT_EQ(form->who, "half typed");
  loaded = true;
  ui.click({button.min.x + 10, button.min.y + 10}, page);
  EXPECT_TRUE(button.clicked);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->who, "");
}

TEST(Toast, IsAtLeast420WideAndWrapsALongText) {
  HeadlessUi ui({1000, 400});
  ImVec2 size;
  ui.frame([&] {
    ImGui::BeginChild("toast", ImVec2(100, 200));
    show_toast_body("Saved", GREEN);
    size = ImGui::GetItemRectSize();
    ImGui::EndChild();
  });
  EXPECT_GE(size.x, 420);
  ui.frame([&] {
    ImGui::BeginChild("toast", ImVec2(420, 200));
    show_toast_body("The rules could not be saved because the network's server did not answer "
                    "in time; the app tries again when it is back.",
                    RED);
    size = ImGui::GetItemRectSize();
    ImGui::EndChild();
  });
  EXPECT_LE(size.x, 421);
  EXPECT_GT(size.y, 2 * ImGui::GetTextLineHeight());
}

} // namespace
} // namespace quorvel::desktop::kit
