#include "quorvel/desktop/kit/modal_dialog.h"

#include "quorvel/desktop/kit/app_style.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

struct DialogTest : ::testing::Test {
  HeadlessUi ui{ImVec2(1000, 700)};
  DialogTest() {
    ImGuiStyle& style = ImGui::GetStyle();
    apply_app_style(style);
    style.AntiAliasedLines = false;
    style.AntiAliasedLinesUseTex = false;
    style.AntiAliasedFill = false;
    // The page under the dialog has no outline of its own: the only one is the card's.
    style.WindowBorderSize = 0;
  }
  void escape(const std::function<void()>& page) {
    ui.press_key(ImGuiKey_Escape, true);
    ui.frame(page);
    ui.press_key(ImGuiKey_Escape, false);
  }
};

TEST_F(DialogTest, TheCardIsTheWidthAndTwoMarginsOverTheDimmedWindowWithTheTitleAsHeading) {
  bool open = false;
  auto page = [&] {
    open =
        show_modal_dialog("update", "Update Quorvel", 420, [] { ImGui::TextUnformatted("Body"); });
  };
  // The backdrop fades in over a few frames.
  ui.frame(page);
  ui.frame(page, 0.5);
  EXPECT_TRUE(open);
  const auto backdrop = ui.bounds_of(MODAL_BACKDROP);
  ASSERT_TRUE(backdrop);
  EXPECT_FLOAT_EQ(backdrop->max.x - backdrop->min.x, 1000);
  const auto card = ui.bounds_of(MODAL_CARD_STROKE);
  ASSERT_TRUE(card);
  EXPECT_NEAR(card->max.x - card->min.x, 420 + 2 * MODAL_MARGIN, 1);
  const auto title = ui.find_text("Update Quorvel");
  ASSERT_TRUE(title);
  EXPECT_NEAR(title->min.x, card->min.x + MODAL_MARGIN, 1);
  EXPECT_TRUE(ui.find_text("Body"));
}

TEST_F(DialogTest, EscapeClosesOnlyTheTopmostAndAKeptDialogIsDrawnAgain) {
  bool outer = true;
  bool inner = true;
  bool with_inner = true;
  auto page = [&] {
    outer = show_modal_dialog("outer", "Outer", 400, [&] {
      if (with_inner) {
        inner = show_modal_dialog("inner", "Inner", 300, [] {});
      }
    });
  };
  ui.frame(page);
  ui.frame(page);
  escape(page);
  EXPECT_FALSE(inner);
  EXPECT_TRUE(outer);
  // The caller kept both: the next frame shows both again.
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Inner"));
  EXPECT_TRUE(ui.find_text("Outer"));
  // The caller dropped the inner one: Escape now closes the outer one.
  with_inner = false;
  ui.frame(page);
  escape(page);
  EXPECT_FALSE(outer);
}

TEST_F(DialogTest, AClickOnTheBackdropAsksToCloseAndOneOnTheCardDoesNot) {
  bool open = true;
  auto page = [&] {
    open = show_modal_dialog("leave", "Quit Quorvel?", 420, [] {});
  };
  ui.frame(page);
  ui.frame(page);
  ui.click(ImVec2(500, 350), page);
  EXPECT_TRUE(open);
  ui.move_mouse(ImVec2(20, 20));
  ui.frame(page);
  ui.press_mouse(true);
  ui.frame(page);
  EXPECT_FALSE(open);
  ui.press_mouse(false);
}

TEST_F(DialogTest, OfTwoDialogsAtOnceTheFirstDrawnShowsAndTheOtherWaitsUntilItIsGone) {
  bool with_first = true;
  bool first = true;
  bool second = true;
  auto page = [&] {
    if (with_first) {
      first = show_modal_dialog("first", "First", 400, [] { ImGui::TextUnformatted("one"); });
    }
    second = show_modal_dialog("second", "Second", 400, [] { ImGui::TextUnformatted("two"); });
  };
  const auto opened = ui.frame(page);
  EXPECT_TRUE(opened.requests.repaint_now) << "the frame that shows a new dialog is asked for";
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
    EXPECT_TRUE(ui.find_text("one"));
    EXPECT_FALSE(ui.find_text("two"));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
  }
  // Escape is the first one's alone.
  escape(page);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  with_first = false;
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("two"));
  EXPECT_TRUE(second);
}

} // namespace
} // namespace quorvel::desktop::kit
