/*
 * Draws the two column layouts of the help pages headless and checks their edge cases: an index
 * past the releases, and scrolling that belongs to one topic. The scroll test reads ImGui's
 * internal window list, as the position is not visible in the drawn text.
 */
#include "quorvel/desktop/help/help_columns.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <string_view>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(ReleaseColumns, AReleasePastTheListShowsAnEmptyColumn) {
  HeadlessUi ui;
  const std::vector<ReleaseNotes> releases = {{"Quorvel 2.4", {}}, {"Quorvel 2.3", {}}};
  std::size_t chosen = 1;
  auto page = [&] {
    show_release_notes_columns(300, chosen, releases, [] {});
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Quorvel 2.3"));
  // Two releases have indexes 0 and 1, so 2 is the first one past the end.
  chosen = 2;
  ui.frame(page);
  EXPECT_TRUE(ui.texts().empty());
}

TEST(HelpColumns, EachTopicKeepsItsOwnScrollPosition) {
  HeadlessUi ui;
  int topic = 0;
  auto page = [&] {
    show_help_columns(
        200, topic, [] {},
        [] {
          for (int i = 0; i < 100; ++i) {
            ImGui::Text("line %d", i);
          }
        });
  };
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  auto find = [](const char* part) {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find(part) != std::string_view::npos) {
        return window;
      }
    }
    return static_cast<ImGuiWindow*>(nullptr);
  };
  ImGuiWindow* first = find("help-text-0");
  ASSERT_NE(first, nullptr);
  ImGui::SetScrollY(first, 300);
  // ImGui applies SetScrollY in the window's next frame, so topic 0 is drawn once more before the
  // switch.
  ui.frame(page);
  topic = 1;
  ui.frame(page);
  ImGuiWindow* second = find("help-text-1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Scroll.y, 0);
  EXPECT_EQ(first->Scroll.y, 300);
}

} // namespace
} // namespace quorvel::desktop
