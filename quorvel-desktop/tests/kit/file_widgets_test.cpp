/*
 * Draws the small controls of the file pages without a real window and checks their sizes,
 * colours, texts and clicks. The tests read geometry back from the vertices and texts of the
 * latest frame, searched by colour or wording. Where input is involved, a page runs once to learn
 * where a control stands, then the pointer goes to that place and a later frame shows the effect.
 * Clicks are gathered with |= or += in the page, since a response describes one frame.
 */
#include "quorvel/desktop/kit/file_widgets.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(FileWidgets, ADropdownButtonIsItsCutLabelPlus66Wide) {
  struct Case {
    const char* label;
    float max_label_width;
    bool cut;
  };
  // The cap of 80 cuts the third label, so its button is at most about 146 wide; a label 40 wide
  // would give 106.
  const Case cases[] = {
      {"", 200, false}, {"Home", 200, false}, {"A rather long name of a machine", 80, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeadlessUi ui;
    Response button;
    float label_width = 0;
    ui.frame([&] {
      label_width =
          layout_elided_text(c.label, {FontFamily::Semibold, 14}, TEXT, c.max_label_width).size.x;
      button = add_dropdown_button(IconKind::Machine, c.label, c.max_label_width);
    });
    EXPECT_FLOAT_EQ(button.max.x - button.min.x, label_width + 66);
    EXPECT_FLOAT_EQ(button.max.y - button.min.y, 32);
    EXPECT_LE(label_width, c.max_label_width + 0.01f);
    // A label without characters draws no text to look for, and found would stay false.
    if (*c.label != '\0') {
      bool found = false;
      for (const auto& text : ui.texts()) {
        if (text.colour == TEXT && text.min.x > button.min.x) {
          found = true;
          EXPECT_NEAR(text.min.x, button.min.x + 35, 0.01);
          EXPECT_EQ(text.text.ends_with("\u2026"), c.cut) << text.text;
        }
      }
      EXPECT_TRUE(found);
    }
  }
  EXPECT_EQ(semibold_font(), FontFamily::Semibold);
}

TEST(FileWidgets, ADropdownButtonLightensUnderThePointerAndReportsItsClick) {
  HeadlessUi ui;
  Response button;
  bool clicked = false;
  auto page = [&] {
    button = add_dropdown_button(IconKind::Machine, "build-server", 200);
    clicked |= button.clicked;
  };
  ui.frame(page);
  EXPECT_FALSE(ui.vertices_in(SURFACE).empty());
  EXPECT_TRUE(ui.vertices_in(DROPDOWN_HOVER_FILL).empty());
  // The icon and the chevron are drawn in the muted colour at their places.
  auto muted = ui.bounds_of(MUTED);
  // One rectangle covers both muted pictures: its left edge belongs to the icon and its right edge
  // to the chevron. On a button from 0 to 200 it starts between 11.5 and 20 and ends between 183
  // and 190.5.
  ASSERT_TRUE(muted);
  EXPECT_GE(muted->min.x, button.min.x + 12 - 0.5f);
  EXPECT_LT(muted->min.x, button.min.x + 20);
  EXPECT_LE(muted->max.x, button.max.x - 10 + 0.5f);
  EXPECT_GT(muted->max.x, button.max.x - 17);
  ui.click({button.min.x + 5, button.min.y + 5}, page);
  EXPECT_TRUE(clicked);
  // After the click the pointer still rests on the button, so the last frame has the hover fill.
  EXPECT_FALSE(ui.vertices_in(DROPDOWN_HOVER_FILL).empty());
}

TEST(FileWidgets, AFolderRowIsActivatedByAClickOnlyWhileEnabled) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    HeadlessUi ui;
    // The expected x of the name is built from the window padding, so the app's style must be in
    // place before the first frame.
    ui.use_app_style();
    bool activated = false;
    auto page = [&] {
      ImGui::Text("Folders");
      activated |= folder_row(enabled, "Documents");
    };
    ui.frame(page);
    auto name = ui.find_text("Documents");
    ASSERT_TRUE(name);
    const float left = ImGui::GetStyle().WindowPadding.x;
    // The folder icon and its gap stand between the row's inset and the name.
    EXPECT_NEAR(name->min.x, left + FOLDER_ROW_INSET + 16 + 8, 0.5);
    ui.click({name->min.x + 4, (name->min.y + name->max.y) / 2}, page);
    // A disabled row gets the very same click and must leave activated false.
    EXPECT_EQ(activated, enabled);
    // A hovered enabled row is filled; a disabled one never is.
    EXPECT_EQ(!ui.vertices_in(SURFACE).empty(), enabled);
    if (enabled) {
      auto fill = ui.bounds_of(SURFACE);
      ASSERT_TRUE(fill);
      EXPECT_NEAR(fill->max.y - fill->min.y, FOLDER_ROW_HEIGHT, 0.5);
    }
  }
}

TEST(FileWidgets, ACutFolderNameShowsWholeInATooltipWhileHovered) {
  const std::string long_name(60, 'x');
  HeadlessUi ui;
  Response row;
  auto page = [&] {
    ImGui::BeginChild("narrow", ImVec2(160, 60));
    row = icon_name_row(long_name);
    ImGui::EndChild();
  };
  ui.frame(page);
  // The whole name is not drawn anywhere yet, so finding it later proves the tooltip.
  ASSERT_EQ(ui.find_texts(long_name).size(), 0u);
  bool cut_shown = false;
  for (const auto& text : ui.texts()) {
    cut_shown |= text.text.ends_with("\u2026") && text.max.x <= row.max.x + 0.5f;
  }
  EXPECT_TRUE(cut_shown);
  ui.move_mouse({row.min.x + 30, (row.min.y + row.max.y) / 2});
  ui.frame(page);
  ui.frame(page);
  auto whole = ui.find_text(long_name);
  ASSERT_TRUE(whole);
  EXPECT_GE(whole->min.x, row.min.x + NAME_TOOLTIP_OFFSET);

  // A name that fits has no tooltip.
  HeadlessUi fits;
  Response short_row;
  auto short_page = [&] {
    short_row = icon_name_row("logs");
  };
  fits.frame(short_page);
  fits.move_mouse({short_row.min.x + 30, (short_row.min.y + short_row.max.y) / 2});
  fits.frame(short_page);
  fits.frame(short_page);
  // Exactly one, the row itself; a tooltip would add a second copy.
  EXPECT_EQ(fits.find_texts("logs").size(), 1u);
}

TEST(FileWidgets, TheSmallLabelsUseTheirColoursAndTexts) {
  HeadlessUi ui;
  std::string path;
  ui.frame([&] {
    two_line_label(4, "Upload", "3 files to /home/ada");
    muted_note("Hidden files are not shown.");
    semibold_count_line("3", "10", "1.2 MB");
    path_field(path);
  });
  auto title = ui.find_text("Upload");
  auto line = ui.find_text("3 files to /home/ada");
  auto note = ui.find_text("Hidden files are not shown.");
  ASSERT_TRUE(title && line && note);
  EXPECT_EQ(line->colour, MUTED);
  EXPECT_EQ(note->colour, MUTED);
  // The second line follows the title closely: with a title ending at y 30 it starts between 29
  // and 39.
  EXPECT_GT(line->min.y - title->max.y, -1);
  EXPECT_LT(line->min.y - title->max.y, 9);
  EXPECT_GE(note->min.y - line->max.y, 10);
  EXPECT_TRUE(ui.find_text("3 of 10 \u00b7 1.2 MB"));
  // path is still empty, so the field shows its hint.
  EXPECT_TRUE(ui.find_text("Path, such as /var/log"));
}

TEST(FileWidgets, AMachineRowAsksForItsDetailsFromTheRowAndFromItsButton) {
  for (const bool online : {true, false}) {
    SCOPED_TRACE(online);
    HeadlessUi ui;
    int asked = 0;
    auto page = [&] {
      asked += machine_details_row("build-server", online) ? 1 : 0;
    };
    ui.frame(page);
    auto name = ui.find_text("build-server");
    auto state = ui.find_text(online ? "online" : "offline");
    ASSERT_TRUE(name && state);
    EXPECT_EQ(state->colour, MUTED);
    EXPECT_GT(state->min.y, name->max.y - 1);
    ui.click({name->min.x + 4, (name->min.y + name->max.y) / 2}, page);
    // Exactly one of the click's frames reports the request; a row that reported for as long as
    // the pointer stayed would count more.
    EXPECT_EQ(asked, 1);
    // The hover text's second line.
    EXPECT_TRUE(ui.find_text("Click for its details: names, addresses and commands to copy."));
    // The details button at the right end of the row.
    ui.click({ImGui::GetIO().DisplaySize.x - ImGui::GetStyle().WindowPadding.x - 14,
              (name->min.y + state->max.y) / 2},
             page);
    // The total grows by one, so the button's click is not also counted as a click on the row.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(ui.find_text("Details of build-server: names, addresses and commands to copy"));
  }
}

TEST(CentredPanel, TheGapIsAShareOfTheFreeHeightWithinItsBounds) {
  struct Case {
    float height;
    float gap;
  };
  // The values fit a share of 22 %: 500 gives 110, 100 would give 22 and is raised to 24, and 1000
  // would give 220 and is lowered to 160.
  const Case cases[] = {{100, 24}, {1000, 160}, {500, 110}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    // Tall enough to hold the child of height 1000 without cutting it off.
    HeadlessUi ui({800, 1200});
    ImVec2 top;
    ImVec2 content;
    IconKind seen_icon = NO_ICON;
    std::string seen;
    ui.frame([&] {
      ImGui::BeginChild("area", ImVec2(600, c.height));
      top = ImGui::GetCursorScreenPos();
      show_centred_panel(IconKind::File, "Could not open the file", "It is not there.",
                         [&](IconKind icon, std::string_view title, std::string_view detail) {
                           seen_icon = icon;
                           seen = std::string(title) + "|" + std::string(detail);
                           // Taken before the label is added, so it is the place where the panel
                           // hands over to its content.
                           content = ImGui::GetCursorScreenPos();
                           add_centred_label(title, TEXT, HEADING_FONT);
                         });
      ImGui::EndChild();
    });
    EXPECT_FLOAT_EQ(empty_state_top_space(c.height), c.gap);
    EXPECT_NEAR(content.y - top.y, c.gap, 1);
    EXPECT_EQ(seen_icon, IconKind::File);
    EXPECT_EQ(seen, "Could not open the file|It is not there.");
    auto title = ui.find_text("Could not open the file");
    ASSERT_TRUE(title);
    // The area is 600 wide, so its middle lies 300 from its left edge.
    EXPECT_NEAR((title->min.x + title->max.x) / 2, top.x + 300, 1);
  }
}

} // namespace
} // namespace quorvel::desktop::kit
