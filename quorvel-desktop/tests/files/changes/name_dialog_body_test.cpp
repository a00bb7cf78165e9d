/*
 * Checks the rules for a typed file name and the body of the dialog that asks for it. Two table
 * tests call the pure functions that find a problem with a name and measure its stem. The others
 * draw the body through Page, which keeps the name, the flags and the last failure between frames,
 * and feed it characters and keys through ImGui. The body writes its findings back into the dialog
 * and the name, which is where the tests read them.
 */
#include "quorvel/desktop/files/changes/name_dialog_body.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <string>
#include <vector>

namespace quorvel::desktop::name_dialog_body_test {
namespace {

using testing::HeadlessUi;

TEST(NameDialogBody, FindsWhyANameCannotBeUsed) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> entries;
    // The entry being renamed, which must not clash with itself; none when a new entry is named.
    std::optional<std::string_view> old_name;
    bool windows;
    std::optional<std::string> problem;
  };
  // The message quotes the name as typed and not the entry it clashes with: "notes.txt" against an
  // existing "Notes.TXT" is reported as "notes.txt".
  const std::vector<Case> cases = {
      {"a free name", "report.pdf", {"notes.txt"}, std::nullopt, false, std::nullopt},
      {"a taken name",
       "notes.txt",
       {"a", "notes.txt"},
       std::nullopt,
       false,
       "There is already \u201cnotes.txt\u201d here"},
      // The old name is skipped byte for byte, so a rename that only changes case is allowed.
      {"a rename that changes case", "notes.TXT", {"Notes.txt"}, "Notes.txt", false, std::nullopt},
      {"a rename that changes case, Windows",
       "notes.TXT",
       {"Notes.txt"},
       "Notes.txt",
       true,
       std::nullopt},
      {"another case on Windows",
       "notes.txt",
       {"Notes.TXT"},
       std::nullopt,
       true,
       "There is already \u201cnotes.txt\u201d here"},
      {"another case elsewhere", "notes.txt", {"Notes.TXT"}, std::nullopt, false, std::nullopt},
      // Only ASCII letters fold.
      {"other letters keep their case on Windows",
       "\u00e4.txt",
       {"\u00c4.txt"},
       std::nullopt,
       true,
       std::nullopt},
      // The old name skips only itself: another entry of the typed name still clashes.
      {"a rename onto another entry",
       "b",
       {"a", "b"},
       "a",
       false,
       "There is already \u201cb\u201d here"},
      {"an empty name", "", {}, std::nullopt, false, "Type a name"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const NameFolder folder{false,
                            test.windows ? files::NameRules::Windows : files::NameRules::Unix,
                            test.old_name, test.entries};
    EXPECT_EQ(find_name_problem(test.name, folder), test.problem);
  }
}

TEST(NameDialogBody, SelectsTheStemInCharacters) {
  struct Case {
    std::string name;
    bool whole_name;
    std::size_t length;
  };
  // The stem ends at the last dot, so "report.final.pdf" gives the 12 characters of
  // "report.final". A leading dot starts no extension, which makes ".profile" count whole. With
  // whole_name set a dot means nothing: "photos.2024" gives 11 instead of 6.
  const std::vector<Case> cases = {
      {"report.final.pdf", false, 12},
      {".profile", false, 8},
      {"Makefile", false, 8},
      {"photos.2024", true, 11},
      {"photos.2024", false, 6},
      {"", false, 0},
      // Six characters in eight bytes before the dot.
      {"r\u00e9sum\u00e9.pdf", false, 6},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(name_stem_length(test.name, test.whole_name), test.length);
  }
}

// The page's part of the dialog, drawn as the page draws it each frame.
struct Page {
  // Lives across frames, as do the fields below, because the body reports through them and reads
  // them again on the next frame.
  FileNameDialog dialog{.label = RENAME};
  std::string name = "r\u00e9sum\u00e9.final.pdf";
  bool initialised = false;
  std::optional<files::FileErrorText> last_change_error;
  std::vector<std::string> entries = {"r\u00e9sum\u00e9.final.pdf", "taken.txt"};

  // The first entry doubles as the old name and is viewed afresh on each draw, so a test that
  // replaces the entries also changes what is being renamed. The list must not be empty.
  void draw() {
    show_name_dialog_body(
        dialog, name, initialised, last_change_error,
        NameFolder{false, files::NameRules::Unix, std::string_view(entries[0]), entries});
  }
};

TEST(NameDialogBody, FocusesTheFieldWithTheStemSelectedAndLetsEnterConfirm) {
  HeadlessUi ui;
  Page page;
  const auto draw = [&] {
    page.draw();
  };
  // ImGui applies a focus request on a later frame than the one that makes it, so a few frames
  // pass before the editing state is read.
  ui.frame(draw);
  ui.frame(draw);
  ui.frame(draw);
  ImGuiContext& g = *ui.context();
  ASSERT_NE(g.ActiveId, 0u);
  EXPECT_EQ(g.InputTextState.ID, g.ActiveId);
  // The selection keeps its direction, and its start may lie after its end, so both are put in
  // order before comparing.
  const int start = std::min(g.InputTextState.Stb.select_start, g.InputTextState.Stb.select_end);
  const int end = std::max(g.InputTextState.Stb.select_start, g.InputTextState.Stb.select_end);
  EXPECT_EQ(start, 0);
  // Counted in characters: 6 for the first word, 1 for the dot and 5 for "final". In UTF-8 bytes
  // the same stem would be 14.
  EXPECT_EQ(end, 12) << "résumé.final";
  EXPECT_EQ(g.InputTextState.Stb.cursor, 12);
  EXPECT_FALSE(page.dialog.problem);
  EXPECT_FALSE(page.dialog.confirm);

  // Typing replaces the stem; the name is free, and Enter confirms.
  page.last_change_error =
      files::FileErrorText{"There is already something with this name", "", {}};
  ui.frame(draw);
  EXPECT_TRUE(ui.find_text("There is already something with this name."));
  // The characters wait in ImGui's input queue until the next frame, where they replace the
  // selected stem and leave ".pdf" standing.
  ImGui::GetIO().AddInputCharactersUTF8("cv");
  ui.frame(draw);
  EXPECT_EQ(page.name, "cv.pdf");
  EXPECT_FALSE(page.last_change_error) << "editing the name drops the failure";
  bool confirmed = false;
  ui.tap_key(ImGuiKey_Enter, [&] {
    page.draw();
    // Kept once seen, so a frame drawn without the key does not overwrite it.
    confirmed = confirmed || page.dialog.confirm;
  });
  EXPECT_TRUE(confirmed);
}

TEST(NameDialogBody, ShowsATakenNameInAmberAndStillReportsEnter) {
  HeadlessUi ui;
  Page page;
  page.name = "taken.txt";
  // The first entry is the old name and is skipped; the clash comes from the second.
  page.entries = {"old.txt", "taken.txt"};
  const auto draw = [&] {
    page.draw();
  };
  ui.frame(draw);
  ui.frame(draw);
  ui.frame(draw);
  ASSERT_TRUE(page.dialog.problem);
  const auto shown = ui.find_text("There is already \u201ctaken.txt\u201d here");
  ASSERT_TRUE(shown);
  EXPECT_EQ(kit::to_string(shown->colour), kit::to_string(kit::opaque(240, 191, 108)));
  // The page ignores it while there is a problem; the body reports the key all the same.
  bool confirmed = false;
  // The body leaves it to its caller to weigh the key against the problem, so a caller that acts
  // on confirm has to check the problem as well.
  ui.tap_key(ImGuiKey_Enter, [&] {
    page.draw();
    confirmed = confirmed || page.dialog.confirm;
  });
  EXPECT_TRUE(confirmed);
}

} // namespace
} // namespace quorvel::desktop::name_dialog_body_test
