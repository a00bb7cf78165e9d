/*
 * Draws the bodies that pages put inside their dialogs and checks what reaches the screen or the
 * callbacks. The bare bodies are drawn in a HeadlessUi, one frame at a time, while the whole
 * add-rule dialog goes through DialogUi. The body hands its row callback an AddRuleRowState in
 * each drawn frame, so the tests capture that state by reference and read it after the frame.
 * Input is queued between frames and becomes visible only in the next one.
 */
#include "quorvel/desktop/dialogs/page_dialog_bodies.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::desktop::dialogs_test {
namespace {

using testing::HeadlessUi;

// The height is the screen less 180, raised to at least 240, and then no more than the content
// needs. A screen of 420 gives exactly 240 and 421 gives 241, which pins the point where the floor
// stops applying.
TEST(PageDialogBodies, TheRuleEditorGetsTheScreenLess180ButNeverLessThan240) {
  struct Case {
    float screen;
    float editor_content;
    float area;
  };
  const Case cases[] = {
      {1000, 2000, 820},
      {300, 2000, 240},
      {420, 2000, 240},
      {421, 2000, 241},
      // A short editor takes only what it needs.
      {1000, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    HeadlessUi ui({1000, 1000});
    float area = 0;
    const auto page = [&] {
      draw_add_rule_body(
          c.screen,
          [&] {
            area = ImGui::GetWindowHeight();
            ImGui::Dummy(ImVec2(200, c.editor_content));
          },
          std::nullopt, 0, [](const AddRuleRowState&) {});
    };
    // Each frame overwrites area, so the comparison uses the height of the second frame, after the
    // content has been laid out once.
    ui.frame(page);
    ui.frame(page);
    EXPECT_NEAR(area, c.area, 0.5f);
  }
}

TEST(PageDialogBodies, EnterAnswersTheAddRuleDialogOnlyWhileASaveCanStart) {
  struct Case {
    const char* what;
    std::optional<std::string> save_text;
    std::size_t busy;
    bool enter;
    bool idle;
  };
  const Case cases[] = {
      {"a save can start", std::nullopt, 0, true, true},
      {"a save runs", std::nullopt, 1, false, false},
      {"the save carries a text", "Choose who the rule is for", 0, false, false},
      {"both", "Saved", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessUi ui({1000, 800});
    std::optional<AddRuleRowState> seen;
    bool entered = false;
    const auto page = [&] {
      draw_add_rule_body(
          800, [] { ImGui::TextUnformatted("Who"); }, c.save_text, c.busy,
          [&](const AddRuleRowState& row) {
            seen = row;
            // Collected with or, because a later frame without the key would otherwise wipe out
            // the one frame that reported Enter.
            entered |= row.enter;
          });
    };
    ui.frame(page);
    // Asserted before seen is dereferenced: it stays empty if the row callback was never called.
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->enter) << "no key pressed";
    EXPECT_EQ(seen->idle, c.idle);
    EXPECT_EQ(seen->busy, c.busy);
    ui.press_key(ImGuiKey_Enter, true);
    ui.frame(page);
    ui.press_key(ImGuiKey_Enter, false);
    ui.frame(page);
    EXPECT_EQ(entered, c.enter);
  }
}

TEST(PageDialogBodies, TheAddRuleDialogIsTitledAnd540WideAndEnterReachesItsRow) {
  bool entered = false;
  DialogUi ui([&] {
    show_add_rule_dialog(
        700, [] { ImGui::TextUnformatted("Who"); }, std::nullopt, 0,
        [&](const AddRuleRowState& row) {
          entered |= row.enter;
          ImGui::TextUnformatted("Saving");
        });
  });
  EXPECT_TRUE(ui.shows("Add an access rule"));
  EXPECT_NEAR(ui.dialog_width(), 540, 1);
  const auto title = ui.ui.find_text("Add an access rule");
  const auto editor = ui.ui.find_text("Who");
  const auto row = ui.ui.find_text("Saving");
  ASSERT_TRUE(title && editor && row);
  EXPECT_LT(title->max.y, editor->min.y);
  EXPECT_LT(editor->max.y, row->min.y);
  ui.key(ImGuiKey_Enter);
  EXPECT_TRUE(entered);
}

TEST(PageDialogBodies, TheRequestCodeStandsUnderItsCaptionAsItCameEvenEmpty) {
  // The second code holds the placeholders of both std::format and printf, so it would come out
  // changed if it were used as a format string.
  for (const std::string code : {"A7F3-19C2", "{} %s 100%", ""}) {
    SCOPED_TRACE(code);
    HeadlessUi ui;
    float below = 0;
    ui.frame([&] {
      draw_request_code_line(code);
      // The cursor position shows how much height the line took even when there is no text to look
      // up.
      below = ImGui::GetCursorScreenPos().y;
    });
    const auto caption = ui.find_text("Its code:");
    ASSERT_TRUE(caption);
    EXPECT_EQ(caption->colour, kit::MUTED);
    // The code's line follows the caption's, whether or not it has anything on it.
    EXPECT_GT(below - caption->max.y, 2 * ImGui::GetStyle().ItemSpacing.y + 10);
    if (!code.empty()) {
      const auto shown = ui.find_text(code);
      ASSERT_TRUE(shown);
      EXPECT_GT(shown->min.y, caption->max.y);
    }
  }
}

} // namespace
} // namespace quorvel::desktop::dialogs_test
