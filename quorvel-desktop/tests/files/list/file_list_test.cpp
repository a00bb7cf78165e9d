// The list drawn headless over a browser whose view the test sets up: what the rows show, what
// clicks do to the selection, and what stands in place of rows.

#include "quorvel/desktop/files/list/file_list.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using testing::HeadlessUi;

// Has no modified time. The size of 10 matters only to tests that look at the Size column, and
// those pass their own.
ListedEntry listed_entry(std::string name, proto::FileKind kind = proto::FileKind::File,
                         std::uint64_t size = 10) {
  return ListedEntry{std::nullopt, name, name, size, kind};
}

// Builds a browser whose folder has finished loading: every entry is visible, in the order given,
// and none is selected. Tests that want hidden or filtered entries clear visible_order themselves,
// because no filter runs here.
FolderBrowser browser_of(std::vector<ListedEntry> entries) {
  FolderBrowser browser;
  browser.path = "/home/ann";
  FolderView view;
  view.selected.assign(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    view.visible_order.push_back(i);
  }
  // Moved only after the loop, since the flags and the order above are built from entries.size().
  view.entries = std::move(entries);
  browser.view = std::move(view);
  return browser;
}

// Starts with every right granted, so a test only has to switch off the one it is about.
MachineEntry writable_machine() {
  MachineEntry machine;
  machine.name = "build-box";
  machine.online = true;
  machine.can_read = true;
  machine.can_write = true;
  return machine;
}

// Turns row indices into one flag per row: {0, 3} with a count of 4 gives true, false, false,
// true. Each index must be below count.
std::vector<bool> selection(const std::vector<std::size_t>& on, std::size_t count) {
  std::vector<bool> flags(count, false);
  for (std::size_t i : on) {
    flags[i] = true;
  }
  return flags;
}

// Keeps the state that the list reads and changes from one frame to the next. Tests alter it
// between frames and then compare the selection, the drawn texts or actions.
struct ListFixture {
  HeadlessUi ui;
  FolderBrowser browser;
  MachineEntry machine = writable_machine();
  SortSetting sort;
  PageActions actions;

  explicit ListFixture(std::vector<ListedEntry> entries)
      : browser(browser_of(std::move(entries))) {}

  std::function<void()> page() {
    return [this] {
      // Administrator mode is fixed to false here; the error panel test draws with a lambda of its
      // own to vary it.
      draw_file_list(browser, machine, false, sort, actions, base::Clock::time_point{});
    };
  }
};

TEST(FileList, ModifiedColumnIsAnAgeWithinADayElseTheDate) {
  // 5 Mar 2024, 09:07 UTC.
  const std::uint64_t now = 1'709'629'620'000;
  struct Case {
    const char* name;
    std::uint64_t modified;
    std::string want;
  };
  // The times are in milliseconds. 23 h 59 min is 86,340,000, one minute short of a day, and is
  // rounded down to 23 h; a full 86,400,000 already gives the date. A time ahead of now counts as
  // "just now" up to and including 60,000, and at 120,000 it gives the date as well.
  const Case cases[] = {
      {"23 h 59 min ago", now - (23 * 60 + 59) * 60'000, "23 h ago"},
      {"exactly a day ago", now - 86'400'000, "4 Mar 2024"},
      {"30 s ahead", now + 30'000, "just now"},
      {"a minute ahead, the last relative", now + 60'000, "just now"},
      {"2 min ahead", now + 120'000, "5 Mar 2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modified_text(c.modified, now), c.want);
  }
}

TEST(FileList, DrawsOnlyTheRowsInViewOfALargeFolder) {
  std::vector<ListedEntry> entries;
  for (int i = 0; i < 100'000; ++i) {
    entries.push_back(listed_entry("file-" + std::to_string(i)));
  }
  ListFixture list(std::move(entries));
  list.ui.frame(list.page());
  EXPECT_TRUE(list.ui.find_text("file-0"));
  EXPECT_FALSE(list.ui.find_text("file-99999"));
  std::size_t rows = 0;
  for (const auto& text : list.ui.texts()) {
    // Each row draws its name as one text with this prefix, so counting the prefix counts the rows
    // drawn.
    rows += text.text.starts_with("file-") ? 1 : 0;
  }
  // The limits are loose on purpose of the check, not the exact row count: more than 5 means the
  // list fills its space, fewer than 40 means the other rows of the 100,000 were skipped.
  EXPECT_GT(rows, 5u);
  EXPECT_LT(rows, 40u);
}

TEST(FileList, RowsShowSizesOfFilesOnlyAndTheColumnHeaders) {
  // Sizes step by 1000, so 999 stays "999 B" and 1000 becomes "1.0 KB". The folder and the link
  // get sizes that would read "4.1 KB" and "1.0 MB", so the checks below would notice them if they
  // were drawn.
  ListFixture list({listed_entry("src", proto::FileKind::Dir, 4096),
                    listed_entry("a.txt", proto::FileKind::File, 999),
                    listed_entry("b.txt", proto::FileKind::File, 1000),
                    listed_entry("link", proto::FileKind::Symlink, 1'000'000)});
  list.ui.frame(list.page());
  for (const char* text : {"Name", "Size", "Modified", "src", "a.txt", "999 B", "1.0 KB", "link"}) {
    EXPECT_TRUE(list.ui.find_text(text)) << text;
  }
  EXPECT_FALSE(list.ui.find_text("4.1 KB"));
  EXPECT_FALSE(list.ui.find_text("1.0 MB"));
  // A click on a column header shows up as a request to the page, carrying the column to sort by.
  EXPECT_TRUE(list.ui.click_text("Size", list.page()));
  ASSERT_EQ(list.actions.size(), 1u);
  EXPECT_EQ(list.actions[0], PageAction{page_action::SortBy{SortColumn::Size}});
}

TEST(FileList, ClicksSelectAsTheModifiersSay) {
  enum class Click { Plain, Ctrl, Shift, Right, Double };
  struct Case {
    const char* name;
    std::vector<std::size_t> selected_before;
    std::optional<std::size_t> anchor;
    Click click;
    std::size_t row;
    std::vector<std::size_t> want_selected;
    std::optional<std::size_t> want_cursor;
    PageActions want_actions;
  };
  // Shift selects from the anchor to the clicked row in either direction: anchor 3 and row 1 give
  // 1, 2, 3. Without an anchor the run starts at row 0. Ctrl toggles one row and moves the cursor
  // there even when it deselects it. An empty want_cursor means that the cursor is not checked.
  const Case cases[] = {
      {"a plain click selects the row alone", {0, 1}, 0, Click::Plain, 2, {2}, 2, {}},
      {"shift without anchor runs from the first row",
       {},
       std::nullopt,
       Click::Shift,
       2,
       {0, 1, 2},
       2,
       {}},
      {"shift from the anchor", {3}, 3, Click::Shift, 1, {1, 2, 3}, 1, {}},
      {"ctrl on the only selected row leaves none", {1}, 1, Click::Ctrl, 1, {}, 1, {}},
      {"ctrl adds to the selection", {0}, 0, Click::Ctrl, 3, {0, 3}, 3, {}},
      {"right click outside a selection of three replaces it",
       {0, 1, 2},
       0,
       Click::Right,
       3,
       {3},
       3,
       {}},
      {"right click inside the selection keeps it",
       {0, 1, 2},
       0,
       Click::Right,
       1,
       {0, 1, 2},
       std::nullopt,
       {}},
      {"double click opens the folder alone",
       {0, 2},
       0,
       Click::Double,
       1,
       {1},
       1,
       {page_action::OpenSelected{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture list({listed_entry("alpha"), listed_entry("beta", proto::FileKind::Dir),
                      listed_entry("gamma"), listed_entry("delta")});
    // Refers into the browser's optional view, so it holds only as long as the frames below do not
    // replace that view.
    FolderView& view = *list.browser.view;
    view.selected = selection(c.selected_before, 4);
    view.anchor = c.anchor;
    // The flags were set directly, so the counters have to be brought in line before the list
    // draws from them.
    recount_selection(view);
    const std::string name = view.entries[c.row].name;
    ImGuiIO& io = ImGui::GetIO();
    // The modifiers must be down while click_text draws its frames, and they are released again
    // before the results are compared.
    io.KeyCtrl = c.click == Click::Ctrl;
    io.KeyShift = c.click == Click::Shift;
    ASSERT_TRUE(list.ui.click_text(name, list.page(), c.click == Click::Right ? 1 : 0));
    if (c.click == Click::Double) {
      // The second click follows at once on the same row, with no other frame in between, so the
      // two count as a double click.
      list.ui.click_text(name, list.page());
    }
    io.KeyCtrl = false;
    io.KeyShift = false;
    EXPECT_EQ(view.selected, selection(c.want_selected, 4));
    if (c.want_cursor) {
      EXPECT_EQ(view.cursor, c.want_cursor);
    }
    // The list has to keep its counters in step with the flags after every kind of click, since
    // other parts of the page go by the counters.
    EXPECT_EQ(view.selected_files + view.selected_folders, c.want_selected.size());
    EXPECT_EQ(list.actions, c.want_actions);
  }
}

TEST(FileList, ABackgroundClickClearsTheSelectionUnlessAnotherFolderIsComing) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh folder" : "settled folder");
    ListFixture list({listed_entry("alpha"), listed_entry("beta")});
    list.browser.view->selected = {true, true};
    list.browser.view->cursor = 1;
    recount_selection(*list.browser.view);
    list.browser.fresh_folder = fresh;
    // A point below both rows, so the click falls on the background of the list.
    list.ui.click(ImVec2(400, 500), list.page());
    if (fresh) {
      EXPECT_EQ(list.browser.view->selected_files, 2u);
      // Rows take no clicks either while the old folder is on show.
      list.ui.click_text("alpha", list.page());
      EXPECT_EQ(list.browser.view->selected, (std::vector<bool>{true, true}));
    } else {
      EXPECT_EQ(list.browser.view->selected, (std::vector<bool>{false, false}));
      EXPECT_EQ(list.browser.view->selected_files, 0u);
      // Clearing the selection leaves the cursor where it was, on row 1.
      EXPECT_EQ(list.browser.view->cursor, 1u);
    }
  }
}

TEST(FileList, LongNamesAreCutAndTheirTooltipIsTheWholeNameExceptOverTheDate) {
  // A hundred letters are too wide for the Name column, so the row has to cut the name.
  const std::string long_name(100, 'n');
  ListFixture list(
      {ListedEntry{1'709'629'620'000, long_name, long_name, 1, proto::FileKind::File}});
  list.ui.frame(list.page());
  std::optional<testing::DrawnText> cut;
  for (const auto& text : list.ui.texts()) {
    if (text.text.starts_with("nnn")) {
      cut = text;
    }
  }
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->text.ends_with("\u2026"));
  const float mid = (cut->min.y + cut->max.y) / 2;
  list.ui.move_mouse(ImVec2(cut->min.x + 10, mid));
  // 60 frames of 0.05 s let the pointer rest for 3 s, enough time for a delayed tooltip to appear.
  for (int i = 0; i < 60; ++i) {
    list.ui.frame(list.page(), 0.05);
  }
  // The row itself shows the cut name, so the whole name can only come from the tooltip.
  EXPECT_TRUE(list.ui.find_text(long_name));
  // The same row, but at x 740, over the date. There the tooltip is the full time, and the whole
  // name must be gone.
  list.ui.move_mouse(ImVec2(800 - 60, mid));
  for (int i = 0; i < 60; ++i) {
    list.ui.frame(list.page(), 0.05);
  }
  EXPECT_TRUE(list.ui.find_text("5 Mar 2024, 09:07 UTC"));
  EXPECT_FALSE(list.ui.find_text(long_name));
}

TEST(FileList, ShowsWhyNoRowIsThere) {
  struct Case {
    const char* name;
    std::vector<ListedEntry> entries;
    std::string filter;
    bool show_hidden = false;
    bool can_write = true;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  // The filter is quoted without its outer spaces, so "  zz " appears as "zz". An active filter is
  // given as the reason even when the folder holds a hidden entry. Without a filter, entries that
  // exist but are not visible are reported as hidden, one in the singular and 1234 as "1,234".
  const Case cases[] = {
      {"the filter finds nothing, hidden entries or not",
       {listed_entry(".profile")},
       "  zz ",
       false,
       true,
       {"Nothing here contains \u201czz\u201d", "The filter looks at names in this folder only.",
        "Clear filter"},
       {"Only a hidden file here"}},
      {"an empty folder one may write",
       {},
       "",
       false,
       true,
       {"This folder is empty", "Drag files onto the window to upload them here."},
       {}},
      {"an empty folder one may not write",
       {},
       "",
       false,
       false,
       {"This folder is empty"},
       {"Drag files onto the window to upload them here."}},
      {"one hidden entry",
       {listed_entry(".profile")},
       "",
       false,
       true,
       {"Only a hidden file here", "Names that start with a dot and unfinished uploads are hidden.",
        "Show hidden files"},
       {}},
      {"many hidden entries",
       std::vector<ListedEntry>(1234, listed_entry(".x")),
       "",
       false,
       true,
       {"Only 1,234 hidden files here"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture list(c.entries);
    // Empties the rows by hand but leaves the entries in place, which is how the list can tell a
    // folder with hidden entries from an empty one.
    list.browser.view->visible_order.clear();
    list.browser.filter_text = c.filter;
    list.sort.show_hidden = c.show_hidden;
    list.machine.can_write = c.can_write;
    list.ui.frame(list.page());
    list.ui.frame(list.page());
    for (const auto& text : c.want) {
      EXPECT_TRUE(list.ui.find_text(text)) << text;
    }
    for (const auto& text : c.not_want) {
      EXPECT_FALSE(list.ui.find_text(text)) << text;
    }
  }
}

TEST(FileList, EmptyStateButtonsAskThePage) {
  ListFixture filtered({listed_entry("a")});
  filtered.browser.view->visible_order.clear();
  filtered.browser.filter_text = "zz";
  ASSERT_TRUE(filtered.ui.click_text("Clear filter", filtered.page()));
  // The list empties the filter text itself, then asks the page for Reapply. Showing hidden files,
  // further down, is only asked for.
  EXPECT_EQ(filtered.browser.filter_text, "");
  EXPECT_EQ(filtered.actions, (PageActions{page_action::Reapply{}}));

  ListFixture hidden({listed_entry(".a")});
  hidden.browser.view->visible_order.clear();
  ASSERT_TRUE(hidden.ui.click_text("Show hidden files", hidden.page()));
  EXPECT_EQ(hidden.actions, (PageActions{page_action::ToggleHidden{}}));
}

TEST(FileList, TheErrorPanelOffersWhatCanHelp) {
  struct Case {
    const char* name;
    FileErrorKind kind;
    std::string path;
    bool admin_possible;
    bool admin_mode;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  // The administrator button needs all three: a permission error, a machine where that mode is
  // possible, and the mode not being on yet. The parent folder is not offered for an unreachable
  // machine or for access that is not allowed, nor at "/", which has no parent. Try again is there
  // in every case.
  const Case cases[] = {
      {"no permission, administrator possible",
       FileErrorKind::NoPermission,
       "/root/x",
       true,
       false,
       {"Open as administrator", "Open parent folder", "Try again"},
       {}},
      {"no permission, already administrator",
       FileErrorKind::NoPermission,
       "/root/x",
       true,
       true,
       {"Open parent folder", "Try again"},
       {"Open as administrator"}},
      {"unreachable machine",
       FileErrorKind::Unreachable,
       "/root/x",
       true,
       false,
       {"Try again"},
       {"Open parent folder", "Open as administrator"}},
      {"not allowed",
       FileErrorKind::NotAllowed,
       "/root/x",
       true,
       false,
       {"Try again"},
       {"Open parent folder"}},
      {"gone at the root",
       FileErrorKind::Gone,
       "/",
       true,
       false,
       {"Try again"},
       {"Open parent folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture list({});
    // The error panel takes the place of the rows, so the view is removed as after a load that
    // brought nothing.
    list.browser.view.reset();
    list.browser.path = c.path;
    list.browser.load_error =
        FileErrorText{"You cannot open this folder", "Ask its owner.", c.kind};
    list.machine.admin_possible = c.admin_possible;
    // Passes the administrator mode of the case, which ListFixture::page() cannot do. It captures
    // the case and the fixture by reference, so it is good only within this round.
    const auto page = [&] {
      draw_file_list(list.browser, list.machine, c.admin_mode, list.sort, list.actions, {});
    };
    list.ui.frame(page);
    list.ui.frame(page);
    EXPECT_TRUE(list.ui.find_text("You cannot open this folder"));
    EXPECT_TRUE(list.ui.find_text("Ask its owner."));
    for (const auto& text : c.want) {
      EXPECT_TRUE(list.ui.find_text(text)) << text;
    }
    for (const auto& text : c.not_want) {
      EXPECT_FALSE(list.ui.find_text(text)) << text;
    }
    // The first text in want is also the button that gets clicked, so the order of that list
    // matters: the first case tries administrator mode, the second the parent folder, the others
    // Try again.
    ASSERT_TRUE(list.ui.click_text(c.want.front(), page));
    ASSERT_FALSE(list.actions.empty());
    const PageAction want =
        c.want.front() == "Open as administrator" ? PageAction{page_action::AdminMode{true}}
        : c.want.front() == "Open parent folder"  ? PageAction{page_action::Up{}}
                                                  : PageAction{page_action::Refresh{}};
    EXPECT_EQ(list.actions.back(), want);
  }
}

TEST(FileList, AFailedLoadWhileAnotherFolderIsComingShowsTheSpinner) {
  ListFixture list({listed_entry("a")});
  list.browser.load_error = FileErrorText{"You cannot open this folder", "", FileErrorKind::Gone};
  // A folder on its way outranks both the error of the last load and the rows still held in the
  // view, so neither may be drawn.
  list.browser.fresh_folder = true;
  list.ui.frame(list.page());
  EXPECT_FALSE(list.ui.find_text("You cannot open this folder"));
  EXPECT_FALSE(list.ui.find_text("a"));
}

TEST(FileList, TheMacPrivacyNoteWaitsThreeSeconds) {
  MachineEntry mac = writable_machine();
  mac.is_macos = true;
  // Looks for the word anywhere inside a text, because the note is a longer sentence that
  // find_text would need in full.
  const auto note_shown = [](HeadlessUi& ui) {
    for (const auto& text : ui.texts()) {
      if (text.text.find("Allow") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  HeadlessUi ui;
  const kit::BuiltFrame early = ui.frame([&] { show_loading_indicator(mac, 2.9); });
  EXPECT_FALSE(note_shown(ui));
  ASSERT_TRUE(early.requests.repaint_at);
  // At 2.9 s the indicator asks for a repaint 0.1 s later, when the three seconds are up. Without
  // that request the note would have to wait for some other event to cause a frame.
  EXPECT_NEAR(*early.requests.repaint_at - ui.time(), 0.1, 0.02);
  // The limit is inclusive: at exactly 3.0 s the note is there.
  ui.frame([&] { show_loading_indicator(mac, 3.0); });
  EXPECT_TRUE(note_shown(ui));
  // Without is_macos the note stays away however long the loading takes, here 30 s.
  MachineEntry linux_machine = writable_machine();
  ui.frame([&] { show_loading_indicator(linux_machine, 30); });
  EXPECT_FALSE(note_shown(ui));
}

} // namespace
} // namespace quorvel::desktop::files
