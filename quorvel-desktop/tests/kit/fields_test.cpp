#include "quorvel/desktop/kit/fields.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// The knob's centre: the middle of the vertices of its colour.
float knob_x(const HeadlessUi& ui, Colour colour) {
  auto bounds = ui.bounds_of(colour);
  return bounds ? (bounds->min.x + bounds->max.x) / 2 : NAN;
}

TEST(SwitchRow, TheKnobMovesEasedOverATenthOfASecond) {
  HeadlessUi ui;
  bool on = false;
  Response row;
  // No description: MUTED is then the knob's alone.
  auto page = [&] {
    row = add_switch_row("Start with the computer", "", on);
  };
  // Drawn for the first time, the row starts where its value is: off, no animation.
  auto first = ui.frame(page);
  EXPECT_FALSE(first.requests.repaint_now);
  const float left = row.max.x - 20 - 19 + 11;
  const float right = row.max.x - 20 + 19 - 11;
  EXPECT_NEAR(knob_x(ui, MUTED), left, 0.01);

  on = true;
  // After 0.025 s the linear progress is 0.25 and the eased one (0.25 − 1)³ + 1 = 0.578125.
  auto moving = ui.frame(page, 0.025);
  EXPECT_TRUE(moving.requests.repaint_now);
  const float t = 0.578125f;
  const Colour knob = blend(MUTED, ON_ACCENT, t);
  EXPECT_NEAR(knob_x(ui, knob), left + (right - left) * t, 0.01);
  EXPECT_FALSE(ui.vertices_in(blend(BORDER, ACCENT, t)).empty());

  ui.frame(page, 0.025);
  ui.frame(page, 0.025);
  auto done = ui.frame(page, 0.03);
  // At its end the knob rests on the right in ON_ACCENT and no more frames are asked for.
  EXPECT_FALSE(done.requests.repaint_now);
  EXPECT_NEAR(knob_x(ui, ON_ACCENT), right, 0.01);
  EXPECT_FALSE(ui.vertices_in(ACCENT).empty());
}

TEST(SwitchRow, ADisabledRowIsAtHalfStrengthWithoutHoverAndTakesNoClick) {
  HeadlessUi ui;
  bool disabled = true;
  Response row;
  auto page = [&] {
    ImGui::BeginDisabled(disabled);
    row = add_switch_row("Use this computer as an exit", "Other devices send traffic here", true);
    ImGui::EndDisabled();
  };
  ui.frame(page);
  ui.click({row.min.x + 20, row.min.y + 10}, page);
  EXPECT_FALSE(row.clicked);
  EXPECT_EQ(to_string(ui.find_text("Use this computer as an exit")->colour),
            to_string(shade(TEXT, HALF)));
  EXPECT_FALSE(ui.vertices_in(shade(ACCENT, HALF)).empty());
  EXPECT_FALSE(ui.vertices_in(shade(ON_ACCENT, HALF)).empty());
  EXPECT_TRUE(ui.vertices_in(shade(shade(SURFACE, HOVER_OUTLINE), HALF)).empty());
  EXPECT_TRUE(ui.vertices_in(shade(SURFACE, HOVER_OUTLINE)).empty());

  disabled = false;
  ui.move_mouse({row.min.x + 20, row.min.y + 10});
  ui.frame(page);
  // The hover fill reaches 8 beyond the row on both sides.
  auto hover = ui.bounds_of(shade(SURFACE, HOVER_OUTLINE));
  ASSERT_TRUE(hover);
  EXPECT_NEAR(hover->min.x, row.min.x - 8, 0.01);
  EXPECT_NEAR(hover->max.x, row.max.x + 8, 0.01);
  ui.click({row.min.x + 20, row.min.y + 10}, page);
  EXPECT_TRUE(row.clicked);
}

TEST(SwitchRow, TextsWrapAtTheRowWidthLess64ButNoNarrowerThan80) {
  HeadlessUi ui;
  Response row;
  const char* title = "A title long enough to wrap in a narrow layout";
  ui.frame([&] {
    ImGui::BeginChild("narrow", ImVec2(100, 400));
    row = add_switch_row(title, "", false);
    ImGui::EndChild();
  });
  EXPECT_NEAR(row.max.x - row.min.x, 100, 0.01);
  // The title's lines are no wider than 80, and some line is wider than 36.
  float widest = 0;
  for (const auto& drawn : ui.texts()) {
    if (drawn.colour == TEXT) {
      widest = std::max(widest, drawn.max.x - drawn.min.x);
    }
  }
  EXPECT_LE(widest, 80.5f);
  EXPECT_GT(widest, 36.0f);
}

TEST(ProgressBar, ShowsItsClampedFractionOrASweepingSegment) {
  HeadlessUi ui;
  std::optional<float> fraction;
  Response bar;
  auto page = [&] {
    bar = add_progress_bar(200, fraction, "Updating");
  };
  struct Case {
    float fraction;
    float filled; // width of the ACCENT part, 0 for none
  };
  const Case cases[] = {{1.7f, 200}, {1.0f, 200}, {0.25f, 50}, {0.0f, 0}, {-0.2f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    fraction = c.fraction;
    auto built = ui.frame(page);
    EXPECT_FALSE(built.requests.repaint_now);
    EXPECT_NEAR(bar.max.y - bar.min.y, 6, 0.01);
    EXPECT_FALSE(ui.vertices_in(SURFACE).empty());
    auto filled = ui.bounds_of(ACCENT);
    if (c.filled == 0) {
      EXPECT_FALSE(filled);
    } else {
      ASSERT_TRUE(filled);
      EXPECT_NEAR(filled->min.x, bar.min.x, 0.01);
      EXPECT_NEAR(filled->max.x - filled->min.x, c.filled, 0.01);
    }
  }

  // Indeterminate: one sweep takes 1/0.7 s and asks for the next frame all the time; the
  // 60-wide segment enters from the left, is centred half-way through and leaves on the right.
  fraction.reset();
  struct Phase {
    double phase;
    float start; // of the visible part, from the bar's left edge
    float end;
  };
  const Phase phases[] = {{0.1, 0, 26}, {0.5, 70, 130}, {0.95, 187, 200}};
  const double sweep = 1 / 0.7;
  for (const auto& p : phases) {
    SCOPED_TRACE(p.phase);
    const double next = (std::floor(ui.time() / sweep) + 1 + p.phase) * sweep;
    auto built = ui.frame(page, next - ui.time());
    EXPECT_TRUE(built.requests.repaint_now);
    auto segment = ui.bounds_of(ACCENT);
    ASSERT_TRUE(segment);
    EXPECT_NEAR(segment->min.x - bar.min.x, p.start, 0.05);
    EXPECT_NEAR(segment->max.x - bar.min.x, p.end, 0.05);
  }
}

TEST(OptionCard, ElidesItsTitleAt70AndItsDescriptionAt50LessThanItsWidth) {
  HeadlessUi ui;
  Response card;
  const std::string title(80, 'W');
  const std::string description(120, 'd');
  bool selected = true;
  auto page = [&] {
    card = add_option_card(IconKind::Shield, title, description, selected, 300);
  };
  ui.frame(page);
  EXPECT_NEAR(card.max.y - card.min.y, 50, 0.01);
  const LaidOutText want_title = [&] {
    LaidOutText laid;
    ui.frame([&] {
      laid = layout_elided_text(title, BUTTON_FONT, TEXT, 230);
      page();
    });
    return laid;
  }();
  ASSERT_TRUE(want_title.elided);
  auto drawn_title = ui.find_text(want_title.shown);
  ASSERT_TRUE(drawn_title);
  EXPECT_LE(drawn_title->max.x - drawn_title->min.x, 230.5f);
  EXPECT_NEAR(drawn_title->min.x, card.min.x + 42, 0.01);
  for (const auto& drawn : ui.texts()) {
    if (drawn.colour == MUTED) {
      EXPECT_LE(drawn.max.x - drawn.min.x, 250.5f);
      EXPECT_GT(drawn.max.x - drawn.min.x, 230.0f);
      EXPECT_TRUE(drawn.text.ends_with("\u2026"));
    }
  }
  // Selected: the tinted fill and the check mark in ACCENT.
  EXPECT_FALSE(ui.vertices_in(shade(ACCENT, TINT)).empty());
  selected = false;
  ui.frame(page);
  EXPECT_TRUE(ui.vertices_in(shade(ACCENT, TINT)).empty());
  EXPECT_TRUE(ui.vertices_in(ACCENT).empty());
}

TEST(TextLayout, ElidedTextFitsItsWidthAndANegativeWidthCountsAsZero) {
  HeadlessUi ui;
  ui.frame([&] {
    const LaidOutText whole = layout_elided_text("Machines", BODY_FONT, TEXT, 500);
    EXPECT_EQ(whole.shown, "Machines");
    EXPECT_FALSE(whole.elided);
    const LaidOutText cut = layout_elided_text("Machines", BODY_FONT, TEXT, whole.size.x - 1);
    EXPECT_TRUE(cut.elided);
    EXPECT_TRUE(cut.shown.ends_with("\u2026"));
    EXPECT_LE(cut.size.x, whole.size.x - 1);
    const LaidOutText zero = layout_elided_text("Machines", BODY_FONT, TEXT, 0);
    const LaidOutText negative = layout_elided_text("Machines", BODY_FONT, TEXT, -30);
    EXPECT_EQ(negative.shown, zero.shown);
    EXPECT_EQ(zero.shown, "\u2026");
    // Cut between characters, never inside one.
    const LaidOutText accented = layout_elided_text("ééééééééé", BODY_FONT, TEXT, 30);
    EXPECT_TRUE(accented.shown.starts_with("é"));
    EXPECT_EQ((accented.shown.size() - 3) % 2, 0u);
  });
}

} // namespace
} // namespace quorvel::desktop::kit
