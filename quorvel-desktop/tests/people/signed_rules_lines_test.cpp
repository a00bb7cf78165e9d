/*
 * Draws each line about who decides and how things are signed in a headless window and checks its
 * sentence, its marker and, for the recovery code line, its button. A good state has a green dot
 * with a halo, any other an amber ring, so both the expected colour and the absence of the other
 * one are checked.
 */
#include "quorvel/desktop/people/signed_rules_lines.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::desktop::signed_rules_lines_test {
namespace {

using testing::HeadlessUi;

// Looked up by exact colour, so a change to the halo's drawn colour has to be repeated here.
constexpr kit::Colour HALO{17, 30, 20, 36};

TEST(SignedRulesLines, EachLineHasItsSentenceAndItsMarker) {
  struct Case {
    const char* name;
    void (*draw)();
    const char* sentence;
    bool good;
  };
  const Case cases[] = {
      {"server decides", show_server_decides_line,
       "The network\u2019s server decides who may do what.", false},
      {"admins decide", show_admins_decide_line,
       "The admins\u2019 devices decide who may do what, and the machines check it.", true},
      {"classic signatures", show_signatures_classic_line, "Signatures are not post-quantum yet.",
       false},
      {"post-quantum signatures", show_signatures_pq_line, "Signatures are post-quantum as well.",
       true},
      {"classic recovery code", [] { show_recovery_code_classic_line(); },
       "The recovery code is not post-quantum yet.", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A new window for each case keeps the colours of one line out of the next line's checks.
    HeadlessUi ui;
    ui.use_app_style();
    ui.frame(each.draw);
    const std::optional<testing::DrawnText> sentence = ui.find_text(each.sentence);
    ASSERT_TRUE(sentence);
    EXPECT_EQ(sentence->colour, kit::TEXT);
    const std::optional<testing::Bounds> marker = ui.bounds_of(each.good ? kit::GREEN : kit::AMBER);
    ASSERT_TRUE(marker);
    // The marker stands in its 12-point cell before the sentence: a dot of 3.5 in a halo, or a
    // ring of 5.
    const float width = marker->max.x - marker->min.x;
    // A radius of 3.5 makes the dot 7 wide; a radius of 5 makes the ring 10, plus its stroke. The
    // tolerance of 1.5 gives 5.5 to 8.5 and 9.7 to 12.7, which do not overlap, so one shape cannot
    // pass for the other.
    EXPECT_NEAR(width, each.good ? 7.0f : 11.2f, 1.5f);
    EXPECT_LT(marker->max.x, sentence->min.x);
    EXPECT_EQ(ui.bounds_of(HALO).has_value(), each.good);
    EXPECT_EQ(ui.bounds_of(each.good ? kit::AMBER : kit::GREEN).has_value(), false);
  }
}

TEST(SignedRulesLines, TypeItOnceIsOfferedOnlyWithTheRecoveryCodeLineAndReportsAPress) {
  HeadlessUi ui;
  bool pressed = false;
  const auto page = [&] {
    show_signatures_classic_line();
    if (show_recovery_code_classic_line()) {
      pressed = true;
    }
  };
  ui.frame(page);
  const std::optional<testing::DrawnText> button = ui.find_text("Type it once");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->colour, kit::ACCENT);
  // Both lines are on the page, so a single match shows that the signatures line brings no button
  // of its own.
  EXPECT_EQ(ui.find_texts("Type it once").size(), 1u);
  EXPECT_FALSE(pressed);
  ASSERT_TRUE(ui.click_text("Type it once", page));
  EXPECT_TRUE(pressed);
}

} // namespace
} // namespace quorvel::desktop::signed_rules_lines_test
