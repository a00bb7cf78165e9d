#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// A form as dialogs have them: a field, two buttons, a second field.
struct Form {
  std::string name = "notes";
  std::string path = "/home";
  std::array<Response, 4> items;

  void draw() {
    items[0] = add_text_field(name, "");
    items[1] = add_filled_button(NO_ICON, "Create", PRIMARY_BUTTON);
    ImGui::SameLine();
    items[2] = add_filled_button(NO_ICON, "Cancel", SECONDARY_BUTTON);
    items[3] = add_text_field(path, "");
  }

  // Which item holds the keyboard: a field taking the keys, or a button showing its ring.
  int holder() const {
    const ImGuiContext& g = *GImGui;
    int found = -1;
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
      const bool field = i == 0 || i == 3;
      if (field ? g.ActiveId == items[i].id : items[i].focused) {
        EXPECT_EQ(found, -1) << "two items hold the keyboard";
        found = i;
      }
    }
    return found;
  }
};

// Tab and Shift+Tab walk the form's tab stops in order, whether a field or a button holds the
// keyboard, and wrap at its ends. With `drawn_twice`, the page asks for its frame to be drawn
// again whenever a key goes down (as a page header does while it learns its width): the key
// still moves the focus one stop.
void walk_the_form(bool drawn_twice) {
  HeadlessUi ui;
  Form form;
  bool draw_again = false;
  auto page = [&] {
    form.draw();
    if (std::exchange(draw_again, false)) {
      kit_context().requests().rerun_reason = "a key went down";
    }
  };
  ui.frame(page);
  const Response& first = form.items[0];
  ui.click(ImVec2((first.min.x + first.max.x) / 2, (first.min.y + first.max.y) / 2), page);
  ASSERT_EQ(form.holder(), 0);

  struct Step {
    bool shift;
    int holder;
  };
  const Step steps[] = {
      {false, 1}, {false, 2}, {false, 3}, {false, 0}, // field, button, button, field, around
      {true, 3},  {true, 2},  {true, 1},  {true, 0},  // and back
      {false, 1}, {true, 0},                          // from a button back to the field
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message()
                 << (step.shift ? "Shift+Tab" : "Tab") << " from item " << form.holder());
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().KeyShift = step.shift;
    for (bool down : {true, false, false}) {
      ui.press_key(ImGuiKey_Tab, down);
      draw_again = drawn_twice && down;
      ui.frame(page);
    }
    ImGui::GetIO().KeyShift = false;
    EXPECT_EQ(form.holder(), step.holder);
  }
  EXPECT_EQ(form.name, "notes");
  EXPECT_EQ(form.path, "/home");
}

TEST(KeyboardFocus, TabMovesOnFromAFocusedButtonAndShiftTabMovesBack) {
  walk_the_form(false);
}

TEST(KeyboardFocus, ATabInAFrameDrawnTwiceMovesTheFocusOneStop) {
  walk_the_form(true);
}

} // namespace
} // namespace quorvel::desktop::kit
