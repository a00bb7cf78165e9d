/*
 * Draws the empty and the loading state of a folder list, each in a UI of its own, and compares
 * where its text or spinner lands with the cursor's place before the call.
 */
#include "quorvel/desktop/kit/folder_list_states.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(FolderListStates, EachStateStands110BelowTheTopOfTheList) {
  {
    HeadlessUi ui;
    ImVec2 top;
    ui.frame([&] {
      top = ImGui::GetCursorScreenPos();
      show_folder_list_state(FolderListState::NoSubfolders);
    });
    const auto text = ui.find_text("No folders in here");
    ASSERT_TRUE(text);
    EXPECT_EQ(to_string(text->colour), to_string(opaque(152, 161, 179)));
    EXPECT_NEAR(text->min.y - top.y, 110, 5);
    EXPECT_TRUE(ui.vertices_in(ACCENT).empty());
  }
  {
    HeadlessUi ui;
    ImVec2 top;
    ui.frame([&] {
      top = ImGui::GetCursorScreenPos();
      show_folder_list_state(FolderListState::Loading);
    });
    EXPECT_FALSE(ui.find_text("No folders in here"));
    const auto spinner = ui.bounds_of(opaque(94, 224, 192));
    ASSERT_TRUE(spinner);
    // The spinner must fit in a height of 24 that begins 110 down: with the list's top at y 8 it
    // lies between 118 and 142.
    EXPECT_GE(spinner->min.y, top.y + 110 - 0.5f);
    EXPECT_LE(spinner->max.y, top.y + 110 + 24 + 0.5f);
    EXPECT_LE(spinner->max.x - spinner->min.x, 24);
    EXPECT_GT(spinner->max.x - spinner->min.x, 12);
  }
}

} // namespace
} // namespace quorvel::desktop::kit
