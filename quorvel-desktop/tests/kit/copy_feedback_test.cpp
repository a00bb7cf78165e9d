#include "quorvel/desktop/kit/copy_feedback.h"

#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(CopyFeedback, TheCopiedPillLasts1Point8SecondsAfterTheLastCopyWithOneRepaintAtItsEnd) {
  HeadlessUi ui;
  Response button;
  auto page = [&] {
    ImGui::SetCursorPosX(200); // room for the pill on the left
    button = add_copy_button("100.64.0.7", "the address");
  };
  ui.frame(page);
  const ImVec2 on_button(button.min.x + 14, button.min.y + 14);
  auto clicked = ui.click(on_button, page);
  ASSERT_TRUE(button.clicked);
  const double copied = ui.time();
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "100.64.0.7");
  // The pill, and the tooltip that says the same.
  auto copied_texts = ui.find_texts("Copied");
  ASSERT_EQ(copied_texts.size(), 2u);
  EXPECT_EQ(to_string(copied_texts[0].colour), to_string(GREEN));
  // The pill's right edge is 4 left of the button.
  float pill_right = 0;
  for (const ImDrawVert& v : ui.vertices_in(SURFACE)) {
    if (v.pos.x < button.min.x) {
      pill_right = std::max(pill_right, v.pos.x);
    }
  }
  EXPECT_NEAR(pill_right, button.min.x - 4, 0.01);
  // One repaint, when the feedback ends.
  ASSERT_TRUE(clicked.requests.repaint_at);
  EXPECT_NEAR(*clicked.requests.repaint_at, copied + 1.8, 1e-6);

  // Copied again 0.9 s later: the feedback lasts until 1.8 s after that.
  ui.frame(page, 0.5);
  auto again = ui.click(on_button, page);
  const double second = ui.time();
  EXPECT_NEAR(*again.requests.repaint_at, second + 1.8, 1e-6);
  ui.move_mouse({-50, -50});
  auto before_end = ui.frame(page, 1.7);
  EXPECT_TRUE(ui.find_text("Copied"));
  EXPECT_NEAR(*before_end.requests.repaint_at, second + 1.8, 1e-6);
  // The repaint at its end draws the copy icon again and asks for nothing more.
  auto after_end = ui.frame(page, 0.2);
  EXPECT_FALSE(ui.find_text("Copied"));
  EXPECT_FALSE(after_end.requests.repaint_at);
}

TEST(CopyFeedback, TwoButtonsShowTheirFeedbackApart) {
  HeadlessUi ui;
  Response first;
  Response second;
  auto page = [&] {
    first = add_copy_button("alpha", "the name");
    second = add_copy_button("beta", "the domain");
  };
  ui.frame(page);
  ui.click({first.min.x + 14, first.min.y + 14}, page);
  EXPECT_TRUE(was_copied_recently(first.id));
  EXPECT_FALSE(was_copied_recently(second.id));
  EXPECT_FALSE(copied_at(second.id));
}

TEST(CopyFeedback, ButtonsDescribeWhatTheyCopy) {
  EXPECT_EQ(copy_button_description(false, ""), "Copy");
  EXPECT_EQ(copy_button_description(false, "the name"), "Copy the name");
  EXPECT_EQ(copy_button_description(true, "the name"), "Copied");
}

TEST(CopyFeedback, ACopyableTextCopiesWhenClickedAndCoversItsStartWithThePill) {
  HeadlessUi ui;
  Response label;
  auto page = [&] {
    label = add_copyable_text("qv join abc", "qv join abc", "the command");
  };
  ui.frame(page);
  ui.click({label.min.x + 5, label.min.y + 5}, page);
  EXPECT_TRUE(label.clicked);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "qv join abc");
  auto pill = ui.bounds_of(SURFACE);
  ASSERT_TRUE(pill);
  EXPECT_NEAR(pill->min.x, label.min.x, 0.01);
}

TEST(CopyInvite, CopiesOnEachClickAndKeepsItsMarkFromTheFirst) {
  HeadlessUi ui;
  std::string invite = "Join the network \"home\": install Quorvel, then open qv://join/abc";
  bool copied = false;
  Response button;
  auto page = [&] {
    button = show_copy_invite_button(invite, copied);
  };
  ui.frame(page);
  EXPECT_FALSE(copied);
  EXPECT_FALSE(ui.find_text("Copied"));
  const ImVec2 on_button(button.min.x + 10, button.min.y + 10);
  ui.click(on_button, page);
  EXPECT_TRUE(copied);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), invite);
  const auto mark = ui.find_text("Copied");
  ASSERT_TRUE(mark);
  EXPECT_EQ(to_string(mark->colour), to_string(GREEN));
  EXPECT_GE(mark->min.x, button.max.x + 4);
  EXPECT_LT(mark->min.y, button.max.y);
  // The check icon stands between the button and the label.
  auto check = ui.bounds_of(GREEN);
  ASSERT_TRUE(check);
  EXPECT_GE(check->min.x, button.max.x + 4 - 0.5f);

  // A second click copies again, also a text that changed meanwhile; the mark stays.
  ImGui::SetClipboardText("something else");
  invite += " (valid 7 days)";
  ui.frame(page, 3.0);
  ui.click(on_button, page);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), invite);
  EXPECT_TRUE(copied);
  ui.frame(page, 10.0);
  EXPECT_TRUE(ui.find_text("Copied"));
}

TEST(KitMarks, TheCopyTimeKeepsTheLaterMomentAndTheListMarkIsZeroUntilSet) {
  HeadlessUi ui;
  ui.frame([] {
    const ImGuiID key = ImGui::GetID("address");
    remember_copy_time(key, 5.0);
    remember_copy_time(key, 7.5);
    EXPECT_EQ(copied_at(key), 7.5);
    EXPECT_FALSE(copied_at(ImGui::GetID("name")));

    struct Case {
      std::uint64_t asked;
      bool before;
      bool after;
    };
    // Before any list took the focus only 0 holds it; then only the list that took it.
    const Case cases[] = {
        {0, true, false}, {1, false, false}, {0x5eed'0000'0000'0002, false, true}};
    for (const Case& c : cases) {
      EXPECT_EQ(is_list_focus(c.asked), c.before) << c.asked;
    }
    give_list_focus(0x5eed'0000'0000'0002);
    for (const Case& c : cases) {
      EXPECT_EQ(is_list_focus(c.asked), c.after) << c.asked;
    }
  });
}

} // namespace
} // namespace quorvel::desktop::kit
