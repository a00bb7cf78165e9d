#include "quorvel/desktop/kit/page_header.h"

#include "quorvel/desktop/kit/buttons.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

struct HeaderPage {
  float width = 800;
  bool with_actions = true;
  Response add;
  Response logs;
  float area_left = 0;
  int passes = 0;

  void operator()() {
    ++passes;
    ImGui::BeginChild("area", ImVec2(width, 300));
    area_left = ImGui::GetCursorScreenPos().x;
    show_page_header("Machines", "3 machines, 2 online", [&] {
      if (with_actions) {
        add = add_filled_button(IconKind::Plus, "Add machine", PRIMARY_BUTTON);
        ImGui::SameLine();
        logs = add_filled_button(IconKind::File, "Show logs", SECONDARY_BUTTON);
      }
    });
    ImGui::EndChild();
  }
};

TEST(PageHeader, LearnsTheActionsWidthOnceAndRerunsThatFrameOnce) {
  HeadlessUi ui({1200, 600});
  HeaderPage page;
  auto first = ui.frame(std::ref(page));
  EXPECT_TRUE(first.rerun);
  EXPECT_EQ(page.passes, 2);
  EXPECT_FALSE(first.requests.rerun_reason);
  // In the pass that counts the actions end at the area's right edge, and the header
  // remembers their width.
  EXPECT_NEAR(page.logs.max.x, page.area_left + 800, 0.01);
  ImGui::SetCurrentContext(ui.context());
  EXPECT_NEAR(page.logs.max.x - page.add.min.x, 800 - (page.add.min.x - page.area_left), 0.01);

  page.passes = 0;
  auto steady = ui.frame(std::ref(page));
  EXPECT_FALSE(steady.rerun);
  EXPECT_EQ(page.passes, 1);
  EXPECT_FALSE(steady.requests.repaint_now);
  EXPECT_FALSE(steady.requests.repaint_at);
}

TEST(PageHeader, StacksTheActionsUnderTheTitleWhenTheTitleColumnWouldBeNarrowerThan360) {
  HeadlessUi ui({1200, 800});
  HeaderPage page;
  ui.frame(std::ref(page));
  const float beside_top = page.add.min.y;
  auto title = ui.find_text("Machines");
  ASSERT_TRUE(title);
  EXPECT_LT(beside_top, title->max.y);

  // W − A − 24 < 360: under the title, 6 below its block.
  page.width = 500;
  page.passes = 0;
  auto narrow = ui.frame(std::ref(page));
  EXPECT_FALSE(narrow.rerun);
  EXPECT_EQ(page.passes, 1);
  auto subtitle = ui.find_text("3 machines, 2 online");
  ASSERT_TRUE(subtitle);
  EXPECT_GT(page.add.min.y, subtitle->max.y);
  EXPECT_NEAR(page.logs.max.x, page.area_left + 500, 0.01);

  // Wide again: beside the title on the same pass.
  page.width = 1100;
  ui.frame(std::ref(page));
  EXPECT_LT(page.add.min.y, title->max.y);
}

TEST(PageHeader, APageWithoutActionsStoresZeroAndAsksForOneRepaintInsteadOfARerun) {
  HeadlessUi ui;
  HeaderPage page;
  page.with_actions = false;
  auto first = ui.frame(std::ref(page));
  EXPECT_FALSE(first.rerun);
  EXPECT_TRUE(first.requests.repaint_now);
  auto second = ui.frame(std::ref(page));
  EXPECT_FALSE(second.requests.repaint_now);
}

} // namespace
} // namespace quorvel::desktop::kit
