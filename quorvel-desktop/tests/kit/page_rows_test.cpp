/*
 * Draws person rows, access cells, HTTPS rows, card buttons, device rows and rule summaries
 * without a real window, then checks what was painted. A test usually wraps the widget in a page
 * lambda, runs it with `frame`, finds a text or colour among the painted output, and aims a click
 * from the bounds found. The lookups describe a frame already drawn, so `frame` has to come before
 * them. Values a widget returns or writes are captured by reference, which carries them out of the
 * lambda. The width and corner tests call plain functions and need no UI.
 */
#include "quorvel/desktop/kit/page_rows.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(PageRows, TheWidthsOfThePersonBlockAndTheAccessCellFollowTheFreeWidth) {
  struct Case {
    float free;
    float block;
    float access;
  };
  // The expected values fit 45% of the free width held between 170 and 420 for the block, and 32%
  // with a ceiling of 240 for the cell. At 300 the block would be 135 and is raised to 170, while
  // the cell is 96. At 1200 the block would be 540 and stops at 420.
  const Case cases[] = {{300, 170, 96}, {600, 270, 192}, {750, 337.5f, 240}, {1200, 420, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    EXPECT_FLOAT_EQ(person_text_block_width(c.free), c.block);
    EXPECT_FLOAT_EQ(access_person_cell_width(c.free), c.access);
  }
}

TEST(PageRows, ANameOfBlanksIsShownAsNoName) {
  struct Case {
    std::optional<std::string> name;
    std::string label;
  };
  // No name and a name of three blanks must give the same label, the bare address. The third case
  // shows that the blanks around a real name are trimmed before it is joined to the address.
  const Case cases[] = {{std::nullopt, "ada@example.com"},
                        {"   ", "ada@example.com"},
                        {"  Ada Lovelace ", "Ada Lovelace, ada@example.com"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PersonRowPerson person{"ada@example.com", c.name, false};
    EXPECT_EQ(person_row_label(person), c.label);

    HeadlessUi ui({900, 400});
    auto page = [&] {
      add_person_row(person, {});
    };
    ui.frame(page);
    auto email = ui.find_text("ada@example.com");
    ASSERT_TRUE(email);
    // The label decides the layout to expect, since a name of blanks is present as an optional yet
    // must be drawn like a missing one.
    if (c.name && c.label != "ada@example.com") {
      auto name = ui.find_text("Ada Lovelace");
      ASSERT_TRUE(name);
      EXPECT_EQ(email->colour, MUTED);
      // The text boxes of the two lines may overlap by up to 4 points, because line height
      // includes space above and below the glyphs.
      EXPECT_LT(name->max.y, email->min.y + 4);
    } else {
      // One line, on the middle of the 38-point block beside the 36-point avatar.
      EXPECT_EQ(email->colour, TEXT);
      const float block_middle = ImGui::GetStyle().WindowPadding.y + PERSON_BLOCK_HEIGHT / 2;
      EXPECT_NEAR((email->min.y + email->max.y) / 2, block_middle, 1.5);
    }
    // The context menu offers the name only when there is one.
    ui.click({email->min.x + 5, (email->min.y + email->max.y) / 2}, page, 1);
    // The click asks for the context menu; one more frame lets its entries be painted before they
    // are looked up.
    ui.frame(page);
    EXPECT_TRUE(ui.find_text("Copy email address"));
    EXPECT_EQ(ui.find_text("Copy name").has_value(), c.label != "ada@example.com");
  }
}

TEST(PageRows, APrimaryClickOnThePersonCopiesTheAddressAndSaysSo) {
  HeadlessUi ui({900, 400});
  const PersonRowPerson person{"grace@example.com", "Grace", false};
  auto page = [&] {
    add_person_row(person, {});
  };
  ui.frame(page);
  auto name = ui.find_text("Grace");
  ASSERT_TRUE(name);
  ui.click({name->min.x + 3, name->min.y + 3}, page);
  // The name is what gets clicked, but the address is what lands on the clipboard.
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "grace@example.com");
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Copied"));
}

TEST(PageRows, ThePersonUsingTheAppHasTheFirstLineCutEarlierAndTheBadgeAfterIt) {
  // Eighty letters overflow the block with and without the badge, so the cut position can be
  // measured in both runs.
  const std::string long_name(80, 'n');
  for (const bool is_you : {false, true}) {
    SCOPED_TRACE(is_you);
    HeadlessUi ui({1400, 400});
    float block_left = 0;
    float block_width = 0;
    auto page = [&] {
      ImGui::BeginChild("row", ImVec2(700, 60));
      // The block starts after the avatar and 20 points of gaps. With the 36-point avatar that is
      // 56 points in, which leaves 644 free and a block of 289.8.
      block_left = ImGui::GetCursorScreenPos().x + PERSON_AVATAR_SIDE + 8 + 4 + 8;
      block_width = person_text_block_width(700 - PERSON_AVATAR_SIDE - 8 - 4 - 8);
      add_person_row({"nn@example.com", long_name, is_you}, {});
      ImGui::EndChild();
    };
    ui.frame(page);
    std::optional<testing::DrawnText> first;
    for (const auto& text : ui.texts()) {
      // Three letters are needed to tell the name from the address, which begins with only two
      // before its @ sign.
      if (text.text.starts_with("nnn")) {
        first = text;
      }
    }
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->min.x, block_left, 1);
    const float cut_at = block_left + block_width - (is_you ? YOU_BADGE_ROOM : 0);
    EXPECT_LE(first->max.x, cut_at + 0.5f);
    // The lower bound catches a line cut too early: the ellipsis has to end within 20 points of
    // the limit.
    EXPECT_GT(first->max.x, cut_at - 20);
    auto you = ui.find_text("You");
    ASSERT_EQ(you.has_value(), is_you);
    if (is_you) {
      // The text "You" starts further right than the gap alone because the badge has its own inner
      // padding, allowed here up to 12 points.
      EXPECT_GT(you->min.x, first->max.x + YOU_BADGE_GAP);
      EXPECT_LT(you->min.x, first->max.x + YOU_BADGE_GAP + 12);
    }
  }
}

TEST(PageRows, AnAccessHolderWithoutAnAddressGetsTheNeutralDiscNeverInitials) {
  struct Case {
    AccessPerson person;
    std::string subtitle;
    bool disc;
  };
  // An empty role drops the separator as well, giving "You" and not "You · ". The last case has no
  // address, and that alone makes it expect the disc.
  const Case cases[] = {
      {{"Ada Lovelace", "Owner", "ada@example.com", true}, "You \u00b7 Owner", false},
      {{"Ada Lovelace", "", "ada@example.com", true}, "You", false},
      {{"Build machines", "Tag", std::nullopt, false}, "Tag", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtitle);
    EXPECT_EQ(access_person_subtitle(c.person), c.subtitle);
    HeadlessUi ui;
    ui.frame([&] { access_person_cell(access_person_cell_width(750), c.person); });
    EXPECT_TRUE(ui.find_text(c.person.display));
    EXPECT_TRUE(ui.find_text(c.subtitle));
    // The initials are looked up as drawn text: "AL" must appear for a holder with an address, and
    // "BM" must not appear in any case.
    EXPECT_EQ(ui.find_text("AL").has_value(), !c.disc);
    EXPECT_EQ(ui.find_text("BM").has_value(), false);
    if (c.disc) {
      auto disc = ui.bounds_of(SURFACE);
      ASSERT_TRUE(disc);
      EXPECT_NEAR(disc->max.x - disc->min.x, ACCESS_AVATAR_SIDE, 1);
      // The icon is the 16-point square in the middle of the disc; the muted subtitle stands
      // further right.
      int icon_vertices = 0;
      for (const ImDrawVert& v : ui.vertices_in(MUTED)) {
        // MUTED also paints the subtitle, so vertices right of the disc are skipped. What remains
        // must lie 8 points inside each edge, since 8 + 16 + 8 makes a 32-point disc.
        if (v.pos.x <= disc->max.x + 1) {
          ++icon_vertices;
          EXPECT_GE(v.pos.x, disc->min.x + 8 - 1);
          EXPECT_LE(v.pos.x, disc->max.x - 8 + 1);
          EXPECT_GE(v.pos.y, disc->min.y + 8 - 1);
          EXPECT_LE(v.pos.y, disc->max.y - 8 + 1);
        }
      }
      // Without this count the bounds above would pass even if no icon were drawn, because the
      // loop would then check nothing.
      EXPECT_GT(icon_vertices, 0);
    }
  }
}

TEST(PageRows, AnHttpsRowReportsOnlyAClickOfItsButtonInThatFrame) {
  for (const bool with_button : {false, true}) {
    SCOPED_TRACE(with_button);
    HeadlessUi ui({800, 300});
    // The row lives outside the page lambda and is passed again in each frame, so a click left
    // over from an earlier frame would show in `clicked`.
    HttpsSettingRow row{"Certificate", "Renewed 12 days ago", std::nullopt, true};
    if (with_button) {
      row.button = "Renew";
    }
    auto page = [&] {
      https_setting_row(row);
    };
    ui.frame(page);
    EXPECT_FALSE(row.clicked);
    auto title = ui.find_text("Certificate");
    ASSERT_TRUE(title);
    if (!with_button) {
      continue;
    }
    auto button = ui.find_text("Renew");
    ASSERT_TRUE(button);
    ui.click({button->min.x + 2, button->min.y + 2}, page);
    EXPECT_TRUE(row.clicked);
    // A frame without a new click has to put the flag back to false; otherwise one press would be
    // acted on repeatedly.
    ui.frame(page);
    EXPECT_FALSE(row.clicked);
  }
}

TEST(PageRows, CardButtonsAreFadedAndSilentWhenNotAllowed) {
  struct Case {
    bool files;
    bool enabled;
    bool compact;
  };
  const Case cases[] = {{true, true, false},
                        {true, false, false},
                        {true, false, true},
                        {false, true, true},
                        {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.files << c.enabled << c.compact);
    HeadlessUi ui;
    Response button;
    bool clicked = false;
    auto page = [&] {
      button = c.files ? add_card_files_button(c.enabled, c.compact)
                       : add_card_terminal_button(c.enabled, c.compact);
      // Clicks are accumulated because `button` is overwritten whenever the page runs, and the
      // frame that reports the click need not be the last one.
      clicked |= button.clicked;
    };
    ui.frame(page);
    const std::string label = c.files ? "Files" : "Terminal";
    EXPECT_EQ(ui.find_text(label).has_value(), !c.compact);
    EXPECT_FLOAT_EQ(button.max.y - button.min.y, c.compact ? 28 : 32);
    EXPECT_EQ(button.enabled, c.enabled);
    ui.click({button.min.x + 6, button.min.y + 6}, page);
    EXPECT_EQ(clicked, c.enabled);
    if (c.compact) {
      // The pointer still rests on the button after the click, so the tooltip must show in the
      // compact cases, also for the disabled button.
      EXPECT_TRUE(ui.find_text(label)) << "the label is the tooltip";
    }
  }
}

TEST(PageRows, DeviceRowsOfTheSameTextsKeepDistinctIds) {
  HeadlessUi ui;
  ImGuiID first = 0;
  ImGuiID second = 0;
  ui.frame([&] {
    // Both calls hash the same string in the same window, so only the index given to the scope can
    // make the two ids differ.
    device_row_scope(0, [&] { first = ImGui::GetID("ttyUSB0"); });
    device_row_scope(1, [&] { second = ImGui::GetID("ttyUSB0"); });
  });
  EXPECT_NE(first, second);
}

TEST(PageRows, TheRuleSummaryLineIsCutAndTakesTheColourOfThePagesFlag) {
  for (const bool muted : {true, false}) {
    SCOPED_TRACE(muted);
    HeadlessUi ui;
    RuleSummary summary;
    // At 120 points the rule text cannot fit, which forces the ellipsis checked below.
    summary.width = 120;
    summary.number = 12;
    summary.short_text = "applies to every machine tagged build";
    summary.muted = muted;
    ui.frame([&] {
      const TextSection sentence[] = {{"Everyone may reach", BODY_FONT, TEXT}};
      // The sentence is laid out at 400 points, not 120, so the summary width limits just the line
      // under it.
      summary.sentence = layout_sections(sentence, 400);
      draw_rule_summary(summary);
    });
    auto sentence = ui.find_text("Everyone may reach");
    ASSERT_TRUE(sentence);
    std::optional<testing::DrawnText> line;
    for (const auto& text : ui.texts()) {
      if (text.text.starts_with("Rule 12 \u00b7 ")) {
        line = text;
      }
    }
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->text.ends_with("\u2026"));
    EXPECT_LE(line->max.x - line->min.x, 120.5f);
    EXPECT_EQ(line->colour, muted ? MUTED : AMBER);
    // The line must sit directly under the sentence: at most 1 point of overlap and less than 8
    // points of gap.
    EXPECT_GT(line->min.y - sentence->max.y, -1);
    EXPECT_LT(line->min.y - sentence->max.y, 8);
  }
}

TEST(PageRows, TheCellCornerIsTheTopLeftCornerAlsoWithoutAUnit) {
  struct Case {
    ImVec2 min;
    ImVec2 max;
    float unit;
  };
  // With a positive unit each corner is already a whole multiple of it, such as 10.5 = 7 × 1.5.
  // Units of 0 and -1 must still return the minimum instead of dividing by them.
  const Case cases[] = {{{10, 20}, {18, 36}, 2},
                        {{10.5f, 3}, {17, 9}, 1.5f},
                        {{10, 20}, {18, 36}, 0},
                        {{10, 20}, {18, 36}, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const ImVec2 corner = cell_top_left(c.min, c.max, c.unit);
    EXPECT_FLOAT_EQ(corner.x, c.min.x);
    EXPECT_FLOAT_EQ(corner.y, c.min.y);
  }
}

} // namespace
} // namespace quorvel::desktop::kit
