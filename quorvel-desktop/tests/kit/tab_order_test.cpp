#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(TabOrder, TabGoesOnFromTheFocusedButtonToTheNextAndShiftTabComesBack) {
  HeadlessUi ui;
  std::string text;
  Response field;
  Response buttons[3];
  auto page = [&] {
    field = add_text_field(text, "");
    buttons[0] = add_filled_button(NO_ICON, "First", PRIMARY_BUTTON);
    buttons[1] = add_filled_button(NO_ICON, "Second", SECONDARY_BUTTON);
    buttons[2] = add_filled_button(NO_ICON, "Third", SECONDARY_BUTTON);
  };
  ui.frame(page);
  // Each key held over a frame and let go; which button then holds the keyboard focus.
  const auto press = [&](ImGuiKey_ key, bool shift = false) {
    ImGui::GetIO().KeyShift = shift;
    for (bool down : {true, false, false}) {
      ui.press_key(key, down);
      ui.frame(page);
    }
    ImGui::GetIO().KeyShift = false;
    int focused = -1;
    for (int i = 0; i < 3; ++i) {
      if (buttons[i].focused) {
        EXPECT_EQ(focused, -1) << "two buttons show the focus";
        focused = i;
      }
    }
    return focused;
  };
  // -1: none of the buttons (the field). The first Tab goes to the field, the first control;
  // past the last button Tab comes round to it again.
  std::vector<int> reached;
  for (bool shift : {false, false, false, false, true, false, false, false}) {
    reached.push_back(press(ImGuiKey_Tab, shift));
  }
  EXPECT_EQ(reached, (std::vector<int>{-1, 0, 1, 2, 1, 2, -1, 0}));
}

} // namespace
} // namespace quorvel::desktop::kit
