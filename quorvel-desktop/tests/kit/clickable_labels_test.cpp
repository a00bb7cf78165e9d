/*
 * Checks the record of clickable controls that the kit keeps for the last frame. Each test draws a
 * page of kit buttons in a HeadlessUi and then reads clickable_controls(), comparing it with the
 * Response values the buttons returned in that same frame. The record has to follow the drawing
 * order, carry the enabled and focused state, and start empty for each pass over the page.
 */
#include "quorvel/desktop/kit/clickable_labels.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// Compares the coordinates exactly: the record must hold the very numbers the control returned,
// not a rectangle worked out again.
bool same_place(const ClickableControl& control, const Response& response) {
  return control.id == response.id && control.min.x == response.min.x &&
         control.min.y == response.min.y && control.max.x == response.max.x &&
         control.max.y == response.max.y;
}

TEST(ClickableLabels, TheLastFrameListsEachClickableControlWithItsPlaceFocusAndState) {
  HeadlessUi ui;
  std::string text = "hello";
  Response field;
  Response save;
  Response greyed;
  auto page = [&] {
    field = add_text_field(text, "");
    add_pill_badge("online", GREEN);
    save = add_filled_button(NO_ICON, "Save", PRIMARY_BUTTON);
    greyed = add_enabled_button(false, NO_ICON, "Delete", DANGER_BUTTON);
  };
  ui.frame(page);
  // A badge only shows a text on hover, and the field is ImGui's own: neither is listed.
  std::vector<ClickableControl> controls = clickable_controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_TRUE(same_place(controls[0], save));
  EXPECT_TRUE(same_place(controls[1], greyed));
  EXPECT_TRUE(controls[0].enabled);
  EXPECT_FALSE(controls[1].enabled);
  EXPECT_FALSE(controls[0].focused);

  // Into the field, then Tab to the button: the list says where the keyboard is.
  ui.click(ImVec2((field.min.x + field.max.x) / 2, (field.min.y + field.max.y) / 2), page);
  // Key down, key up, then one more frame, because ImGui can apply a move of the focus a frame
  // after the key that asked for it.
  for (bool down : {true, false, false}) {
    ui.press_key(ImGuiKey_Tab, down);
    ui.frame(page);
  }
  // The vector is a copy taken after an earlier frame, so it has to be fetched again to show the
  // new focus.
  controls = clickable_controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_TRUE(save.focused);
  EXPECT_TRUE(controls[0].focused);
  EXPECT_FALSE(controls[1].focused);
  EXPECT_NE(controls[0].painter, nullptr);
}

TEST(ClickableLabels, EachFrameStartsOverAndAPassThrownAwayLeavesNothing) {
  HeadlessUi ui;
  int buttons = 3;
  bool ask_rerun = false;
  auto page = [&] {
    for (int i = 0; i < buttons; ++i) {
      add_filled_button(NO_ICON, "Button " + std::to_string(i), SECONDARY_BUTTON);
    }
    // Reading the flag also clears it, so only the first pass asks for a rerun and the second one
    // can finish the frame.
    if (std::exchange(ask_rerun, false)) {
      kit_context().requests().rerun_reason = "measured";
    }
  };
  ui.frame(page);
  EXPECT_EQ(clickable_controls().size(), 3u);
  buttons = 1;
  ask_rerun = true;
  const BuiltFrame built = ui.frame(page);
  EXPECT_TRUE(built.rerun);
  // One button, drawn in two passes. A count of 2 would mean that the discarded pass left its
  // entry, and 4 or more that the three from the frame before had stayed too.
  EXPECT_EQ(clickable_controls().size(), 1u);
}

} // namespace
} // namespace quorvel::desktop::kit
