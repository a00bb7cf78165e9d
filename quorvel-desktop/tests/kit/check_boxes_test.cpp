/*
 * Checks the check box, the toggle row and the fleet choice by drawing them headlessly, clicking
 * them and reading back colours and positions. They keep their state differently: add_check_box
 * and show_fleet_check_box change the caller's bool themselves, while add_toggle_row reports a
 * click and leaves the change to the caller. The state on screen is read from ACCENT, which
 * appears when the choice is on and is absent when it is off.
 */
#include "quorvel/desktop/kit/check_boxes.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

ImVec2 middle_of(const Response& response) {
  return {(response.min.x + response.max.x) / 2, (response.min.y + response.max.y) / 2};
}

TEST(CheckBoxes, AClickOrSpaceTurnsTheChoiceOverAndTheBoxShowsIt) {
  HeadlessUi ui;
  bool on = false;
  Response box;
  auto page = [&] {
    box = add_check_box("Keep the log", on);
  };
  ui.move_mouse({-100, -100});
  ui.frame(page);
  EXPECT_TRUE(ui.vertices_in(ACCENT).empty());
  EXPECT_FALSE(ui.vertices_in(BORDER).empty());
  const auto label = ui.find_text("Keep the log");
  ASSERT_TRUE(label);
  EXPECT_EQ(to_string(label->colour), to_string(TEXT));
  // The label starts 8 points after the box.
  EXPECT_NEAR(label->min.x, box.min.x + CHECK_BOX_SIDE + 8, 0.01);

  ui.click(middle_of(box), page);
  EXPECT_TRUE(on);
  const auto tick = ui.bounds_of(ACCENT);
  ASSERT_TRUE(tick);
  // Despite the variable's name, these bounds cover all that is painted in ACCENT, which is as
  // wide as the whole box.
  EXPECT_NEAR(tick->max.x - tick->min.x, CHECK_BOX_SIDE, 0.5);

  // With the keyboard on it, as after Tab, Space turns it back.
  ImGui::SetCurrentContext(ui.context());
  ImGuiContext& g = *GImGui;
  // The ID comes from the frames already drawn. ImGui needs the item and its window to send the
  // key there.
  g.NavId = box.id;
  g.NavWindow = ImGui::FindWindowByName("page");
  g.NavDisableHighlight = false;
  for (bool down : {true, false, false}) {
    ui.press_key(ImGuiKey_Space, down);
    ui.frame(page);
  }
  EXPECT_FALSE(on);
  // One more click after the key shows that mouse and keyboard turn over the same value.
  ui.click(middle_of(box), page);
  EXPECT_TRUE(on);
}

TEST(ToggleRows, ARowReportsItsClickShowsItsStateAndWrapsItsDescriptionInside) {
  HeadlessUi ui;
  bool checked = false;
  int clicks = 0;
  Response row;
  auto page = [&] {
    row = add_toggle_row(IconKind::Terminal, "Open shells",
                         "Terminals, which can do anything, and more words than fit one line",
                         checked, 220);
    // Counted, not just noted, so that one click reported in two frames would show up as 2.
    clicks += row.clicked ? 1 : 0;
  };
  ui.move_mouse({-100, -100});
  ui.frame(page);
  EXPECT_TRUE(ui.vertices_in(ACCENT).empty());
  const auto title = ui.find_text("Open shells");
  ASSERT_TRUE(title);
  EXPECT_EQ(to_string(title->colour), to_string(TEXT));
  EXPECT_NEAR(row.max.x - row.min.x, 220, 0.01);
  // The description is muted and kept inside the row, on more than one line.
  float lowest = 0;
  // Whatever is not the title belongs to the description. Wrapped lines may come as separate
  // texts, so each is checked and the lowest top edge is kept.
  for (const testing::DrawnText& text : ui.texts()) {
    if (text.text == "Open shells") {
      continue;
    }
    EXPECT_EQ(to_string(text.colour), to_string(MUTED)) << text.text;
    EXPECT_LE(text.max.x, row.max.x) << text.text;
    EXPECT_GT(text.min.y, title->min.y) << text.text;
    lowest = std::max(lowest, text.min.y);
  }
  // A single line would begin close below the title; a top edge more than 8 under the title's
  // bottom means a further line.
  EXPECT_GT(lowest, title->max.y + 8) << "the description wraps";

  // A click is reported; the row shows what its caller holds, not a state of its own.
  ui.click(middle_of(row), page);
  EXPECT_EQ(clicks, 1);
  ui.frame(page);
  // `checked` is still false after the click, so the row must still look off.
  EXPECT_TRUE(ui.vertices_in(ACCENT).empty());
  checked = true;
  ui.frame(page);
  EXPECT_FALSE(ui.vertices_in(ACCENT).empty());
  // The tick stands in the square at the row's right end.
  const auto tick = ui.bounds_of(ON_ACCENT);
  ASSERT_TRUE(tick);
  // The square ends 10 before the row's right edge, so the tick has to lie between that point and
  // one box side further left, give or take half a point.
  EXPECT_GE(tick->min.x, row.max.x - 10 - CHECK_BOX_SIDE - 0.5);
  EXPECT_LE(tick->max.x, row.max.x - 10 + 0.5);
}

TEST(CheckBoxes, TheFleetChoiceTakesClicksOnlyWhileTheDialogAllowsIt) {
  struct Case {
    bool allowed;
    bool before;
    bool after;
  };
  // All four combinations: when allowed, a click turns the value over; when not, both true and
  // false must survive it.
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false},
                        Case{false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "allowed " << c.allowed << ", before " << c.before);
    HeadlessUi ui;
    bool many = c.before;
    Response box;
    auto page = [&] {
      // The box changes `many` itself, so no code in the page has to react to the click.
      box = show_fleet_check_box(many, c.allowed);
    };
    ui.frame(page);
    ui.click(middle_of(box), page);
    EXPECT_EQ(many, c.after);
    EXPECT_EQ(box.enabled, c.allowed);
    const auto label = ui.find_text("It works many times, for a fleet");
    ASSERT_TRUE(label);
    // A choice that is not allowed keeps its label readable, in the text colour at half strength.
    EXPECT_EQ(to_string(label->colour), to_string(c.allowed ? TEXT : shade(TEXT, HALF)));
  }
}

} // namespace
} // namespace quorvel::desktop::kit
