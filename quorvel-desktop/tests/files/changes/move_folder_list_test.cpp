/*
 * Draws the folder list of the move dialog headless and checks which rows appear, which can be
 * clicked and what stands in their place when there are none. The first test goes through
 * choose_move_destination, which writes the folder to open next, and the second calls
 * show_move_folder_list directly. Both build a MoveDestination from the same four entries plus an
 * order of indices into them, so the order alone can change what is listed.
 */
#include "quorvel/desktop/files/changes/move_folder_list.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::move_folder_list_test {
namespace {

using testing::HeadlessUi;

// Folders alternate with a file and a symlink, so a list that failed to filter by kind would show
// a row too many.
std::vector<files::ListedEntry> home_entries() {
  return {{{}, "photos", "photos", 0, proto::FileKind::Dir},
          {{}, "notes.txt", "notes.txt", 10, proto::FileKind::File},
          {{}, "music", "music", 0, proto::FileKind::Dir},
          {{}, "link", "link", 0, proto::FileKind::Symlink}};
}

// Greyed rows are drawn with a translucent text colour.
bool greyed(const HeadlessUi& ui, const std::string& name) {
  // Also false for a name that is not painted at all, so callers must first make sure that the row
  // exists.
  const auto shown = ui.find_text(name);
  return shown && shown->colour != kit::TEXT;
}

// A missing name fails the test but still gives a point, far outside the window, so that the click
// that follows hits nothing.
ImVec2 centre(const HeadlessUi& ui, const std::string& name) {
  const auto shown = ui.find_text(name);
  EXPECT_TRUE(shown) << name;
  return shown ? ImVec2((shown->min.x + shown->max.x) / 2, (shown->min.y + shown->max.y) / 2)
               : ImVec2(-100, -100);
}

TEST(MoveFolderList, ListsFoldersAndKeepsTheMovedOnesOutOfReachInTheirOwnFolder) {
  struct Case {
    const char* what;
    std::string listed;
    // The row clicked, and where the dialog goes then (none: the click does nothing).
    std::string click;
    std::optional<std::string> next;
  };
  // The moved folder is only blocked by name and place together: "photos" is dead in /home/ann,
  // where it lives, while /srv/photos is a different folder and can be opened.
  const std::vector<Case> cases = {
      {"the source folder, a moved folder", "/home/ann", "photos", std::nullopt},
      {"the source folder, another folder", "/home/ann", "music", "/home/ann/music"},
      {"another folder of the same name", "/srv", "photos", "/srv/photos"},
  };
  const std::vector<files::ListedEntry> entries = home_entries();
  // Puts music (index 2) ahead of photos (index 0), the reverse of the entries, so the rows'
  // positions show that the order is followed.
  const std::vector<std::size_t> order = {2, 1, 0, 3};
  const std::vector<std::string> moved = {"photos", "notes.txt"};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    HeadlessUi ui;
    std::optional<std::string> next;
    const MoveDestination destination{test.listed, false, nullptr, entries, order};
    const auto draw = [&] {
      choose_move_destination(destination, "/home/ann", moved, next);
    };
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_FALSE(ui.find_text("notes.txt")) << "files are never listed";
    EXPECT_FALSE(ui.find_text("link"));
    const auto music = ui.find_text("music");
    const auto photos = ui.find_text("photos");
    ASSERT_TRUE(music && photos);
    EXPECT_LT(music->min.y, photos->min.y) << "in the listing's order";
    EXPECT_EQ(greyed(ui, "photos"), test.listed == "/home/ann");
    EXPECT_FALSE(greyed(ui, "music"));
    ui.click(centre(ui, test.click), draw);
    ui.frame(draw);
    // Still empty after a click on the greyed row; otherwise the listed folder and the clicked
    // name joined by a slash.
    EXPECT_EQ(next, test.next);
  }
}

TEST(MoveFolderList, ShowsTheErrorTheSpinnerOrThatThereAreNoFoldersInsteadOfRows) {
  const std::vector<files::ListedEntry> entries = home_entries();
  const std::vector<std::size_t> all = {0, 1, 2, 3};
  // The indices of notes.txt and the symlink, which leave no folder to show although the listing
  // is not empty.
  const std::vector<std::size_t> files_only = {1, 3};
  // Title and detail are painted as one sentence pair, joined by a full stop and a space.
  const files::FileErrorText error{"You may not read this folder", "Ask an admin", {}};
  struct Case {
    const char* what;
    MoveDestination destination;
    std::optional<std::string> text;
    kit::Colour colour;
    bool spinner;
  };
  // The error and loading cases still carry both folders in their entries, so the missing "photos"
  // row shows that the state wins over the rows.
  const std::vector<Case> cases = {
      {"a listing error",
       {"/srv", false, &error, entries, all},
       "You may not read this folder. Ask an admin",
       kit::opaque(240, 191, 108),
       false},
      {"loading", {"/srv", true, nullptr, entries, all}, std::nullopt, kit::TEXT, true},
      {"no folders",
       {"/srv", false, nullptr, entries, files_only},
       "No folders in here",
       kit::opaque(152, 161, 179),
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    HeadlessUi ui;
    std::optional<std::string> clicked;
    ui.frame([&] { clicked = show_move_folder_list(test.destination, false, {}); });
    EXPECT_FALSE(ui.find_text("photos"));
    EXPECT_FALSE(clicked);
    if (test.text) {
      const auto shown = ui.find_text(*test.text);
      ASSERT_TRUE(shown);
      EXPECT_EQ(kit::to_string(shown->colour), kit::to_string(test.colour));
    }
    // The spinner has no text to find, so it is recognised by vertices in the accent colour; the
    // two other states must paint none.
    EXPECT_EQ(!ui.vertices_in(kit::ACCENT).empty(), test.spinner);
  }
}

} // namespace
} // namespace quorvel::desktop::move_folder_list_test
