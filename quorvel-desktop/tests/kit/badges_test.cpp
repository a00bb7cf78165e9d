/*
 * Checks avatars, pill badges, status dots and tinted notes by the vertices and texts they leave
 * in a headless frame. Initials and colour index are plain functions and are tested directly; the
 * rest is drawn inside frame() and measured afterwards. Backgrounds are found by their shaded
 * colour, such as shade(AMBER, TINT), which differs from the full colour used for the text, so the
 * two can be told apart.
 */
#include "quorvel/desktop/kit/badges.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(Avatar, InitialsComeFromTheFirstAndLastPieceBeforeTheAt) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The name is cut at the @ and split at dots, underscores, hyphens and spaces. Middle pieces are
  // ignored, a single piece gives one initial, and a name without pieces gives a question mark.
  // Upper-casing can lengthen an initial: ß becomes SS.
  const Case cases[] = {
      {"ada.lovelace@example.org", "AL"},
      {"grace", "G"},
      {"Grace Brewster Hopper", "GH"},
      {"@example.org", "?"},
      {"", "?"},
      {"._- .", "?"},
      {"ßara-öz", "SSÖ"},
      {"élodie_martin@x", "ÉM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(avatar_initials(c.name), c.want);
  }
}

TEST(Avatar, TheKeyAloneChoosesTheColour) {
  // h = 7, then h × 31 + byte for every byte; the index is h mod 6.
  EXPECT_EQ(avatar_colour_index(""), 1u);
  // 7 × 31 + 97 = 314, and 314 mod 6 = 2. For "ab" it goes on with 314 × 31 + 98 = 9832, and 9832
  // mod 6 = 4.
  EXPECT_EQ(avatar_colour_index("a"), (7u * 31 + 'a') % 6);
  EXPECT_EQ(avatar_colour_index("ab"), ((7u * 31 + 'a') * 31 + 'b') % 6);
  HeadlessUi ui;
  for (const char* name : {"Ada", "Someone else entirely"}) {
    // The names differ but the key is the same, so both rounds must show the same colour.
    ui.frame([&] { paint_avatar(*ImGui::GetWindowDrawList(), {10, 10}, {42, 42}, name, "#17"); });
    const Colour colour = AVATAR_COLOURS[avatar_colour_index("#17")];
    EXPECT_FALSE(ui.vertices_in(shade(colour, AVATAR_FILL)).empty());
  }
}

TEST(Badges, ABadgeIsItsTextPlus16By6WithRoundEnds) {
  HeadlessUi ui;
  Response badge;
  ImVec2 text;
  ui.frame([&] {
    // Measured inside the frame with the badge's own font, so the sizes below are compared like
    // for like.
    text = measure_text("Admin", BADGE_FONT);
    badge = add_pill_badge("Admin", AMBER);
  });
  EXPECT_FLOAT_EQ(badge.max.x - badge.min.x, text.x + 16);
  EXPECT_FLOAT_EQ(badge.max.y - badge.min.y, text.y + 6);
  EXPECT_FALSE(ui.vertices_in(shade(AMBER, TINT)).empty());
  EXPECT_EQ(to_string(ui.find_text("Admin")->colour), to_string(AMBER));
}

TEST(Badges, StatusDotsDrawAHaloARingOrARingAroundADot) {
  struct Case {
    const char* name;
    Colour colour;
    float outer; // radius of what is drawn
    bool halo;
  };
  const Case cases[] = {
      {"online", GREEN, 5.5f, true},
      {"accent", ACCENT, 5.5f, true},
      {"offline", MUTED, 4.75f, false},
      {"busy", AMBER, 5.6f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    ui.frame([&] { paint_status_dot(*ImGui::GetWindowDrawList(), {100, 100}, c.colour); });
    EXPECT_EQ(!ui.vertices_in(shade(c.colour, TINT)).empty(), c.halo);
    // With a halo the outermost shape is the tinted one; without it, the ring in the full colour.
    // The centre is at 100, so the right edge minus 100 is the radius.
    auto drawn = c.halo ? ui.bounds_of(shade(c.colour, TINT)) : ui.bounds_of(c.colour);
    ASSERT_TRUE(drawn);
    EXPECT_NEAR(drawn->max.x - 100, c.outer, 0.05);
  }
}

TEST(Badges, ANoteSpansTheLayoutWhateverItsText) {
  HeadlessUi ui;
  ImVec2 start;
  ui.frame([&] {
    start = ImGui::GetCursorScreenPos();
    show_tinted_note("Short.", RED);
  });
  auto frame = ui.bounds_of(shade(RED, TINT));
  ASSERT_TRUE(frame);
  EXPECT_NEAR(frame->min.x, start.x, 0.01);
  // A text this short could not fill 700 points, so the width must come from the layout.
  EXPECT_GT(frame->max.x - frame->min.x, 700);
  auto text = ui.find_text("Short.");
  ASSERT_TRUE(text);
  EXPECT_NEAR(text->min.x, start.x + 12, 0.5);
  EXPECT_EQ(to_string(text->colour), to_string(RED));
}

TEST(Badges, NotesSitInsideColumnsAndTables) {
  HeadlessUi ui;
  ui.frame([] {
    // Columns split the window's draw list into channels of their own.
    ImGui::Columns(2, "columns");
    // ImGui does not support splitting a draw list that is already split, so a note must paint its
    // background behind its text without splitting the window's list again.
    show_tinted_note("In a column.", GREEN);
    ImGui::NextColumn();
    // Back to one column, which merges the channels before the table begins.
    ImGui::Columns(1);
    if (ImGui::BeginTable("settings", 2)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      show_tinted_note("Inside a table.", AMBER);
      ImGui::TableNextColumn();
      show_tinted_note("Beside it.", RED);
      ImGui::EndTable();
    }
  });
  EXPECT_TRUE(ui.find_text("In a column."));
  EXPECT_TRUE(ui.find_text("Inside a table."));
  EXPECT_TRUE(ui.find_text("Beside it."));
  EXPECT_FALSE(ui.vertices_in(shade(AMBER, TINT)).empty());
  EXPECT_FALSE(ui.vertices_in(shade(RED, TINT)).empty());
}

} // namespace
} // namespace quorvel::desktop::kit
