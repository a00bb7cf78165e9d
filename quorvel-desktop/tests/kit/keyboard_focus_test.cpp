#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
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

// A key or a character typed while the pointer's button goes down or up on the form's empty
// space (a click that a busy window reads in the same frame as the key after it) still counts,
// after the click: Tab reaches the first stop, and a character goes to the field clicked, not to
// the one that held the keys before.
TEST(KeyboardFocus, KeysTypedWithAClickCountAfterIt) {
  enum Moment { WithThePress, WithTheRelease, AfterTheClick };
  for (Moment moment : {WithThePress, WithTheRelease, AfterTheClick}) {
    SCOPED_TRACE(::testing::Message() << "moment " << moment);
    HeadlessUi ui;
    Form form;
    auto page = [&] {
      form.draw();
    };
    ui.frame(page);
    const Response last = form.items[3];
    ui.click(ImVec2((last.min.x + last.max.x) / 2, (last.min.y + last.max.y) / 2), page);
    ASSERT_EQ(form.holder(), 3);

    // Each frame of a click somewhere, the key typed in the frame `moment` names.
    const auto click_with = [&](ImVec2 at, const std::function<void()>& type) {
      ui.move_mouse(at);
      ui.frame(page);
      for (Moment frame : {WithThePress, WithTheRelease, AfterTheClick}) {
        if (frame != AfterTheClick) {
          ui.press_mouse(frame == WithThePress);
        }
        if (frame == moment) {
          type();
        }
        ui.frame(page);
      }
      ui.press_key(ImGuiKey_Tab, false);
      for (int more = 0; more < 3; ++more) {
        ui.frame(page);
      }
    };

    click_with(ImVec2(700, 500), [&] { ui.press_key(ImGuiKey_Tab, true); });
    EXPECT_EQ(form.holder(), 0) << "Tab after a click on the empty space";

    const Response first = form.items[0];
    click_with(ImVec2(first.min.x + 4, (first.min.y + first.max.y) / 2),
               [&] { ImGui::GetIO().AddInputCharacter('x'); });
    EXPECT_EQ(form.holder(), 0);
    EXPECT_EQ(form.path, "/home");
    EXPECT_NE(form.name.find('x'), std::string::npos) << form.name;
  }
}

} // namespace
} // namespace quorvel::desktop::kit
