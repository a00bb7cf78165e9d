#include "quorvel/desktop/kit/labels.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

const std::vector<std::string> SEVEN = {"ann", "bob", "cat", "dan", "eve", "fay", "gus"};

TEST(Labels, ANamesLineNamesFiveAndHowManyMoreAndWrapsWithinItsWidth) {
  HeadlessUi ui;
  float left = 0;
  ui.frame([&] {
    left = ImGui::GetCursorScreenPos().x;
    show_names_line(600, SEVEN);
  });
  EXPECT_TRUE(ui.find_text("ann, bob, cat, dan, eve and 2 more"));
  EXPECT_FALSE(ui.find_text("fay"));

  ui.frame([&] { show_names_line(70, SEVEN); });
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
    const auto sentence = ui.find_text("Your network reaches 10.1.0.0/16 through this computer.");
    ASSERT_TRUE(sentence);
    EXPECT_EQ(to_string(sentence->colour), to_string(MUTED));
    const auto dot = ui.bounds_of(good ? GREEN : AMBER);
    ASSERT_TRUE(dot);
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

} // namespace
} // namespace quorvel::desktop::kit
