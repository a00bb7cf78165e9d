/*
 * Checks the kit's text helpers by what they draw: the words, their colour and where the lines
 * fall. Each test draws a helper in a headless frame and then searches the recorded texts and
 * coloured shapes. Widths are compared with a small tolerance, since glyph positions are not
 * exact.
 */
#include "quorvel/desktop/kit/labels.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// Two names more than the line spells out, so it has to end with a count: 7 - 5 = 2.
const std::vector<std::string> SEVEN = {"ann", "bob", "cat", "dan", "eve", "fay", "gus"};

TEST(Labels, ANamesLineNamesFiveAndHowManyMoreAndWrapsWithinItsWidth) {
  HeadlessUi ui;
  float left = 0;
  ui.frame([&] {
    left = ImGui::GetCursorScreenPos().x;
    show_names_line(600, SEVEN);
  });
  EXPECT_TRUE(ui.find_text("ann, bob, cat, dan, eve and 2 more"));
  // "fay" is the sixth name, the first one that is only counted.
  EXPECT_FALSE(ui.find_text("fay"));

  ui.frame([&] { show_names_line(70, SEVEN); });
  // No text has its top at -1, so the first one counts as a line. After that a new top means a new
  // line, and pieces on the same line are counted once.
  float top = -1;
  int lines = 0;
  for (const auto& drawn : ui.texts()) {
    EXPECT_LE(drawn.max.x, left + 70 + 0.5f) << drawn.text;
    if (drawn.min.y != top) {
      ++lines;
      top = drawn.min.y;
    }
  }
  EXPECT_GT(lines, 1);
}

TEST(Labels, AStatusLineIsAGreenOrAmberDotAndAMutedSentence) {
  for (const bool good : {true, false}) {
    SCOPED_TRACE(good);
    HeadlessUi ui;
    ui.frame(
        [&] { show_status_line(good, "your network reaches 10.1.0.0/16 through this computer"); });
    // The caller passes a clause with a small first letter and no full stop; the line shows it as
    // a sentence with both.
    const auto sentence = ui.find_text("Your network reaches 10.1.0.0/16 through this computer.");
    ASSERT_TRUE(sentence);
    EXPECT_EQ(to_string(sentence->colour), to_string(MUTED));
    const auto dot = ui.bounds_of(good ? GREEN : AMBER);
    ASSERT_TRUE(dot);
    // The other state's colour must not be drawn at all.
    EXPECT_FALSE(ui.bounds_of(good ? AMBER : GREEN));
    EXPECT_LT(dot->max.x, sentence->min.x);
    // The dot sits in the middle of the sentence's line.
    EXPECT_NEAR((dot->min.y + dot->max.y) / 2, (sentence->min.y + sentence->max.y) / 2, 2);
  }
}

TEST(Labels, ATitleStandsOverItsMutedNote) {
  HeadlessUi ui;
  ui.frame([&] { add_title_and_note("Name", "Not in a network"); });
  const auto title = ui.find_text("Name");
  const auto note = ui.find_text("Not in a network");
  ASSERT_TRUE(title && note);
  EXPECT_EQ(to_string(note->colour), to_string(MUTED));
  EXPECT_GE(note->min.y, title->max.y - 0.5f);
}

TEST(Labels, TheMutedLabelWrapsAtTheLayoutsWidth) {
  HeadlessUi ui;
  ui.frame([] {
    // The child window sets the width; the label is given none.
    ImGui::BeginChild("narrow", ImVec2(160, 300));
    add_muted_label("This is the newest version. Quorvel looks again in four hours.");
    ImGui::EndChild();
  });
  const auto texts = ui.texts();
  ASSERT_GT(texts.size(), 1u) << "wrapped onto several lines";
  for (const auto& text : texts) {
    EXPECT_EQ(text.colour, MUTED) << text.text;
    EXPECT_LE(text.max.x, 160 + 1) << text.text;
  }
}

TEST(Labels, CodeTextIsOneWholeLineInTheSmallMonospaceDrawnAsItIs) {
  HeadlessUi ui;
  // Raw text from a machine: wider than the area, with what a format would read.
  const std::string raw = "journalctl -u quorveld --since '1 hour ago' | grep {} %s 100%";
  float line_height = 0;
  ui.frame([&] {
    // A layout that wraps its labels at 160 points.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 160);
    const float top = ImGui::GetCursorScreenPos().y;
    show_code_text(raw);
    // After an item the cursor stands below it by its height plus the item spacing, so taking off
    // the spacing leaves the height alone.
    line_height = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y - top;
    // Empty text is drawn as well, after the height is taken so that it can't add to it.
    show_code_text("");
    ImGui::PopTextWrapPos();
  });
  const auto shown = ui.find_text(raw);
  ASSERT_TRUE(shown) << "on one line, whole";
  EXPECT_EQ(shown->colour, TEXT);
  EXPECT_GT(shown->max.x - shown->min.x, 160) << "not wrapped with the layout";
  // One line of 11.5-point monospace: a second line would double the height.
  EXPECT_NEAR(line_height, measure_text(raw, {FontFamily::Monospace, 11.5f}).y, 1);
  EXPECT_LT(line_height, measure_text(raw, MONOSPACE_FONT).y) << "smaller than 13 points";
}

} // namespace
} // namespace quorvel::desktop::kit
