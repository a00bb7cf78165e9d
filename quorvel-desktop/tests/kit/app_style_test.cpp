/*
 * Checks the app's ImGui style and its choice and loading of fonts. The style is tested twice:
 * through the vertices of a drawn button, and by reading the fields of a bare ImGuiStyle. Font
 * choice runs on dummy files in a temporary folder, while the atlas test needs the fonts installed
 * on the machine and is skipped without them. There the order is fixed: choose the files, load
 * them into an atlas, build it, then look up glyphs.
 */
#include "quorvel/desktop/kit/app_style.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// The app's style on the harness's context, with its vertices still exact.
void use_app_style() {
  // GetStyle works on the current ImGui context, so a HeadlessUi has to exist before this is
  // called. The flags are cleared after the style is applied, so nothing it sets can turn them on
  // again.
  ImGuiStyle& style = ImGui::GetStyle();
  apply_app_style(style);
  style.AntiAliasedLines = false;
  style.AntiAliasedLinesUseTex = false;
  style.AntiAliasedFill = false;
}

TEST(AppStyle, AButtonTakesTheWidgetFillsByStateAndDoesNotGrowWhenHovered) {
  HeadlessUi ui;
  use_app_style();
  ImVec2 rest_min;
  ImVec2 rest_max;
  auto page = [&] {
    ImGui::SetCursorPos(ImVec2(40, 40));
    ImGui::Button("Later");
    rest_min = ImGui::GetItemRectMin();
    rest_max = ImGui::GetItemRectMax();
  };
  // The pointer starts far from the button. Two frames are drawn because ImGui finds the hovered
  // window from the layout of the frame before.
  ui.move_mouse(ImVec2(700, 500));
  ui.frame(page);
  ui.frame(page);
  ASSERT_TRUE(ui.bounds_of(SURFACE));
  EXPECT_FALSE(ui.bounds_of(HOVER_FILL));
  // Buttons and text fields are 30 points high with the body text.
  EXPECT_FLOAT_EQ(rest_max.y - rest_min.y, 30);

  ui.move_mouse(ImVec2(rest_min.x + 5, rest_min.y + 5));
  ui.frame(page);
  ui.frame(page);
  const auto hovered = ui.bounds_of(HOVER_FILL);
  ASSERT_TRUE(hovered);
  EXPECT_FALSE(ui.bounds_of(SURFACE));
  // The page rewrites rest_min and rest_max in each frame, so this compares the hover fill with
  // the button's rectangle in the same frame: the fill must not reach beyond it.
  EXPECT_FLOAT_EQ(hovered->min.x, rest_min.x);
  EXPECT_FLOAT_EQ(hovered->max.y, rest_max.y);

  ui.press_mouse(true);
  ui.frame(page);
  EXPECT_TRUE(ui.bounds_of(ACTIVE_FILL));
  ui.press_mouse(false);
}

TEST(AppStyle, WindowsAreFilledDarkWithTheOutlineAndSelectionIsTheTranslucentAccent) {
  ImGuiStyle style;
  apply_app_style(style);
  // The style holds floats. Packing them into 8-bit channels first lets them be compared exactly
  // with the palette.
  auto colour = [&](ImGuiCol index) {
    return from_imgui(ImGui::ColorConvertFloat4ToU32(style.Colors[index]));
  };
  EXPECT_EQ(colour(ImGuiCol_WindowBg), PANEL);
  EXPECT_EQ(colour(ImGuiCol_FrameBg), BG);
  EXPECT_EQ(colour(ImGuiCol_Border), BORDER);
  EXPECT_EQ(colour(ImGuiCol_Text), TEXT);
  EXPECT_EQ(colour(ImGuiCol_TextDisabled), MUTED);
  EXPECT_EQ(colour(ImGuiCol_TableRowBgAlt), BG_FAINT);
  // An alpha of 71 out of 255 is about 28 %, so the selected text stays visible through the fill.
  EXPECT_EQ(colour(ImGuiCol_TextSelectedBg), (Colour{26, 63, 54, 71}));
  EXPECT_EQ(style.WindowRounding, 10);
  EXPECT_EQ(style.FrameRounding, 7);
  EXPECT_EQ(style.PopupRounding, 7);
  EXPECT_EQ(style.FrameBorderSize, 1);
}

// Candidate files in a folder of the test's own.
struct FontFolder {
  base::testing::TempFolder folder;
  // With `exists` false only the path is returned. The content is not a real font, which is enough
  // because choosing a file does not parse it.
  std::filesystem::path file(const char* name, bool exists = true) const {
    const std::filesystem::path path = folder.path() / name;
    if (exists) {
      std::ofstream(path) << "font";
    }
    return path;
  }
};

TEST(AppFonts, EachFamilyTakesItsFirstReadableCandidate) {
  FontFolder fonts;
  const FontCandidates candidates{
      {fonts.file("Missing.ttf", false), fonts.file("Second.ttf"), fonts.file("Third.ttf")},
      {fonts.file("Bold.ttf")},
      {},
      {{fonts.file("Mono.ttf"), fonts.file("MonoBold.ttf"), 1}},
  };
  const FontFiles files = choose_font_files(candidates);
  ASSERT_TRUE(files.proportional);
  // Missing.ttf is passed over, Second.ttf is taken and Third.ttf is not needed.
  EXPECT_EQ(*files.proportional, (FontFile{"system-ui", fonts.file("Second.ttf"), 0}));
  EXPECT_EQ(*files.semibold, (FontFile{"system-semibold", fonts.file("Bold.ttf"), 0}));
  EXPECT_FALSE(files.monospace);
  // The 1 given with the pair travels on into the chosen file; the plain lists above yield 0.
  EXPECT_EQ(*files.mono_bold, (FontFile{"system-mono-bold", fonts.file("MonoBold.ttf"), 1}));
}

TEST(AppFonts, ABoldMonospaceFaceIsLookedForOnlyAtTheFirstPairWhoseRegularFileExists) {
  FontFolder fonts;
  const FontCandidates candidates{
      {},
      {},
      {},
      {{fonts.file("Absent.ttf", false), fonts.file("AbsentBold.ttf"), 0},
       {fonts.file("Consolas.ttf"), fonts.file("ConsolasBold.ttf", false), 0},
       {fonts.file("DejaVu.ttf"), fonts.file("DejaVuBold.ttf"), 0}},
  };
  // AbsentBold.ttf exists but its regular file does not, so the pair is skipped. Consolas.ttf is
  // the first regular file found, and as its bold file is missing the search ends there, without
  // trying the DejaVu pair.
  EXPECT_FALSE(choose_font_files(candidates).mono_bold);
}

TEST(AppFonts, TheAtlasHoldsTheTypographicCharactersInEveryFamily) {
  const FontFiles files = choose_font_files(linux_font_candidates());
  if (!files.proportional || !files.semibold || !files.monospace) {
    GTEST_SKIP() << "the app's fonts are not installed";
  }
  HeadlessUi ui;
  ImFontAtlas atlas;
  const FontTable table = FontTable::load(atlas, files);
  // Glyphs can be looked up only once the atlas is built. The atlas owns the fonts the table
  // refers to, so it has to outlive the table.
  ASSERT_TRUE(atlas.Build());
  for (FontKey key : {BODY_FONT, HEADING_FONT, MONOSPACE_FONT, FontKey{FontFamily::MonoBold, 13}}) {
    SCOPED_TRACE(static_cast<int>(key.family));
    const ImFont* font = table.find(key).font;
    for (ImWchar c : {ImWchar(0x2026), ImWchar(0x2212), ImWchar(0x00B7), ImWchar(0x2019),
                      ImWchar(0x201C), ImWchar(0x201D)}) {
      // The lookup without fallback returns null for a missing character; the ordinary one would
      // return the substitute glyph and hide the gap.
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
  }
  EXPECT_FLOAT_EQ(table.find(HEADING_FONT).font->FontSize, 17);
  // The text size scales every baked size.
  ImFontAtlas larger;
  const FontTable scaled = FontTable::load(larger, files, 1.5f);
  ASSERT_TRUE(larger.Build());
  // 14 × 1.5 = 21.
  EXPECT_FLOAT_EQ(scaled.find(BODY_FONT).font->FontSize, 21);
}

} // namespace
} // namespace quorvel::desktop::kit
