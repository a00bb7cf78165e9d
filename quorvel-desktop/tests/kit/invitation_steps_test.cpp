/*
 * Draws the install step in a headless ImGui window and checks the link's place, its colours and
 * how it can be followed. The page lambda runs once a frame and adds each true result to a
 * counter, so a link that reports twice for one click or key press shows up as a wrong count.
 */
#include "quorvel/desktop/kit/invitation_steps.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

constexpr std::string_view PAGE = "https://downloads.example.net/newest";

TEST(InstallStep, TheLinkFollowsTheStep4PointsOnAndOpensOnlyWhenFollowed) {
  HeadlessUi ui;
  bool followed = false;
  int times = 0;
  ImVec2 step_end;
  ImGuiID link = 0;
  auto page = [&] {
    ImGui::TextUnformatted("On their computer");
    followed = show_install_step_with_link(PAGE);
    // The link is the last item the step adds, so its ID can be taken here for the keyboard part
    // below.
    link = ImGui::GetItemID();
    times += followed ? 1 : 0;
  };
  // Outside the window, so that the first frame draws the link without hover.
  ui.move_mouse({-100, -100});
  ui.frame(page);
  const auto step = ui.find_text("1. Install Quorvel from");
  const auto anchor = ui.find_text("the download page");
  ASSERT_TRUE(step && anchor);
  EXPECT_EQ(to_string(step->colour), to_string(MUTED));
  EXPECT_EQ(to_string(anchor->colour), to_string(ACCENT));
  EXPECT_NEAR(anchor->min.y, step->min.y, 1.0);
  // The gap between the two is 4 points, give or take the glyphs' side bearings.
  EXPECT_NEAR(anchor->min.x - step->max.x, 4.0, 1.5);
  EXPECT_EQ(times, 0);

  // Resting on it shows the address; nothing opens.
  ui.move_mouse({anchor->min.x + 3, (anchor->min.y + anchor->max.y) / 2});
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text(std::string(PAGE)));
  EXPECT_EQ(times, 0);

  ui.click({anchor->min.x + 3, (anchor->min.y + anchor->max.y) / 2}, page);
  EXPECT_EQ(times, 1);

  // Enter on the focused link follows it too.
  ui.move_mouse({-100, -100});
  ImGui::SetCurrentContext(ui.context());
  ImGuiContext& g = *GImGui;
  // Puts ImGui's keyboard navigation straight on the link, without tabbing to it.
  g.NavId = link;
  g.NavWindow = ImGui::FindWindowByName("page");
  g.NavDisableHighlight = false;
  // One frame with Enter down and two with it up: the count may rise by one only.
  for (bool down : {true, false, false}) {
    ui.press_key(ImGuiKey_Enter, down);
    ui.frame(page);
  }
  EXPECT_EQ(times, 2);
}

} // namespace
} // namespace quorvel::desktop::kit
