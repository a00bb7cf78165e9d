#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

TEST(CloseTerminalsDialog, TitleCountsTheTerminalsAndTheTextNamesEachMachineOnce) {
  EXPECT_EQ(close_terminals_title(3), "Close 3 terminals?");
  const std::vector<std::string> machines{"alpha", "beta", "alpha"};
  EXPECT_EQ(close_terminals_text(machines),
            "Their shells on alpha, beta and everything running in them will stop.");
}

// The dialog in the app's look, with what its buttons answered on any frame so far.
struct Dialog {
  testing::HeadlessUi ui{ImVec2(1280, 800)};
  CloseTerminalsAnswer answered;
  std::function<void()> page = [this] {
    kit::show_modal_dialog(CLOSE_TERMINALS_DIALOG_ID, close_terminals_title(2),
                           CLOSE_TERMINALS_DIALOG_WIDTH, [this] {
                             const CloseTerminalsAnswer answer = show_close_terminals_dialog(
                                 "Their shells on alpha and everything running in them will stop.");
                             answered.close = answered.close || answer.close;
                             answered.keep = answered.keep || answer.keep;
                           });
  };

  Dialog() {
    ui.use_app_style();
    ui.frame(page);
    ui.frame(page);
  }
  void press(ImGuiKey_ key) { ui.tap_key(key, page); }
  // The focus ring's bounds hold the label's text; the red fill of "Close them" is not the
  // ring's colour.
  bool ring_around(const std::string& label) {
    const auto ring = ui.bounds_of(kit::ACCENT);
    const auto text = ui.find_text(label);
    return ring && text && ring->min.x < text->min.x && text->max.x < ring->max.x;
  }
};

TEST(CloseTerminalsDialog, EnterClosesUnlessTheKeyboardIsOnKeepThem) {
  {
    SCOPED_TRACE("Enter right away");
    Dialog dialog;
    ASSERT_TRUE(dialog.ui.find_text("Close 2 terminals?"));
    dialog.press(ImGuiKey_Enter);
    EXPECT_TRUE(dialog.answered.close);
    EXPECT_FALSE(dialog.answered.keep);
  }
  {
    SCOPED_TRACE("Enter with the focus on Close them");
    Dialog dialog;
    dialog.press(ImGuiKey_Tab);
    ASSERT_TRUE(dialog.ring_around("Close them"));
    dialog.press(ImGuiKey_Enter);
    EXPECT_TRUE(dialog.answered.close);
    EXPECT_FALSE(dialog.answered.keep);
  }
  {
    SCOPED_TRACE("Enter with the focus on Keep them");
    Dialog dialog;
    dialog.press(ImGuiKey_Tab);
    dialog.press(ImGuiKey_RightArrow);
    ASSERT_TRUE(dialog.ring_around("Keep them"));
    dialog.press(ImGuiKey_Enter);
    EXPECT_TRUE(dialog.answered.keep);
    EXPECT_FALSE(dialog.answered.close) << "the shells would stop behind the chosen Keep them";
  }
  {
    SCOPED_TRACE("a click on Keep them");
    Dialog dialog;
    const auto keep = dialog.ui.find_text("Keep them");
    ASSERT_TRUE(keep);
    dialog.ui.click(ImVec2((keep->min.x + keep->max.x) / 2, (keep->min.y + keep->max.y) / 2),
                    dialog.page);
    EXPECT_TRUE(dialog.answered.keep);
    EXPECT_FALSE(dialog.answered.close);
  }
}

} // namespace
} // namespace quorvel::desktop
