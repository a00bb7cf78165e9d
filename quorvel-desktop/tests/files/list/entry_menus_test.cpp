// The context menus opened on a headless list: which entries a selection gets, which are
// enabled, and what choosing one asks of the page.

#include "quorvel/desktop/files/list/entry_menus.h"
#include "quorvel/desktop/files/list/file_list.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using testing::HeadlessUi;

// The label colour by which expect_menu tells a disabled entry. The comparison is exact, so every
// other colour, the red of Delete included, counts as enabled.
const kit::Colour DISABLED = kit::shade(kit::MUTED, kit::HALF);

// The entry has no modified time and a fixed size of 10; the menu tests vary only name and kind.
ListedEntry menu_entry(std::string name, proto::FileKind kind = proto::FileKind::File) {
  return ListedEntry{std::nullopt, name, name, 10, kind};
}

// notes.txt, photo.bin, docs/, pics/ in /home/ann.
struct MenuFixture {
  HeadlessUi ui;
  FolderBrowser browser;
  MachineEntry machine;
  SortSetting sort;
  PageActions actions;

  // Everything the menus depend on starts out permissive: the machine is online and writable, and
  // no entry is selected.
  MenuFixture() {
    browser.path = "/home/ann";
    FolderView view;
    view.entries = {menu_entry("notes.txt"), menu_entry("photo.bin"),
                    menu_entry("docs", proto::FileKind::Dir),
                    menu_entry("pics", proto::FileKind::Dir)};
    // Holds indices into entries in the order the rows are drawn. It and the selection flags must
    // match the number of entries, here four.
    view.visible_order = {0, 1, 2, 3};
    view.selected.assign(4, false);
    browser.view = std::move(view);
    machine.name = "build-box";
    machine.online = true;
    machine.can_write = true;
  }

  // The lambda points at this fixture, so the fixture must outlive it and must not be moved
  // meanwhile.
  std::function<void()> page() {
    return [this] {
      draw_file_list(browser, machine, false, sort, actions, {});
    };
  }

  // Adds to the flags already set, then recounts so that the counters agree with them: {0, 1, 2}
  // gives two files and one folder.
  void select(const std::vector<std::size_t>& entries) {
    for (std::size_t i : entries) {
      browser.view->selected[i] = true;
    }
    recount_selection(*browser.view);
  }

  // Right-clicks the row of `name` and draws the menu that opens.
  void open_menu_on(const std::string& name) {
    // The 1 is the right mouse button. A failing ASSERT_TRUE leaves only this helper, not the test
    // that called it.
    ASSERT_TRUE(ui.click_text(name, page(), 1));
    ui.frame(page());
  }
};

struct Shown {
  std::string label;
  bool enabled;
};

// Entries named in neither list go unchecked, so a case states only what matters to it. Labels are
// looked up across the whole page, not just in the menu.
void expect_menu(const HeadlessUi& ui, const std::vector<Shown>& shown,
                 const std::vector<std::string>& absent) {
  for (const auto& s : shown) {
    const auto found = ui.find_text(s.label);
    ASSERT_TRUE(found) << s.label;
    EXPECT_EQ(found->colour == DISABLED, !s.enabled) << s.label;
  }
  for (const auto& label : absent) {
    EXPECT_FALSE(ui.find_text(label)) << label;
  }
}

TEST(EntryMenus, TheRowMenuFitsTheSelection) {
  struct Case {
    const char* name;
    std::vector<std::size_t> selected;
    std::string clicked;
    bool can_write;
    std::vector<Shown> shown;
    std::vector<std::string> absent;
  };
  // With nothing selected, the clicked row becomes the selection. Download needs at least one file
  // in it, Rename and Copy path a single entry. Without write access the changing entries stay in
  // the menu but are disabled, while entries that do not fit the selection are left out.
  const Case cases[] = {
      {"a file the editor does not open as text",
       {},
       "photo.bin",
       true,
       {{"Open as text", true},
        {"Download\u2026", true},
        {"Rename\u2026", true},
        {"Copy path", true}},
       {"Open"}},
      {"a folder",
       {},
       "docs",
       true,
       {{"Open", true}, {"Rename\u2026", true}, {"Move to\u2026", true}},
       {"Download\u2026", "Open as text"}},
      {"two files and a folder",
       {0, 1, 2},
       "photo.bin",
       true,
       {{"Download\u2026", true},
        {"Move to\u2026", true},
        {"Delete\u2026", true},
        {"New folder\u2026", true},
        {"New text file\u2026", true}},
       {"Open", "Open as text", "Rename\u2026", "Copy path"}},
      {"only folders", {2, 3}, "docs", true, {{"Move to\u2026", true}}, {"Download\u2026"}},
      {"a machine without write access",
       {},
       "notes.txt",
       false,
       {{"Open", true},
        {"Download\u2026", true},
        {"Copy path", true},
        {"Rename\u2026", false},
        {"Move to\u2026", false},
        {"Delete\u2026", false},
        {"New folder\u2026", false},
        {"New text file\u2026", false}},
       {"Open as text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that neither an open menu nor a selection carries over into
    // the next one.
    MenuFixture menu;
    menu.machine.can_write = c.can_write;
    menu.select(c.selected);
    menu.open_menu_on(c.clicked);
    expect_menu(menu.ui, c.shown, c.absent);
    EXPECT_TRUE(menu.actions.empty());
  }
}

TEST(EntryMenus, ChoosingAnEntryAsksThePageAndClosesTheMenu) {
  struct Case {
    std::string label;
    PageAction want;
  };
  // Copy path is not among these because it asks nothing of the page; the next test covers it.
  const Case cases[] = {
      {"Open", page_action::OpenSelected{}},
      {"Download\u2026", page_action::Download{}},
      {"Rename\u2026", page_action::Rename{}},
      {"Move to\u2026", page_action::Move{}},
      {"Delete\u2026", page_action::Delete{}},
      {"New folder\u2026", page_action::Create{true}},
      {"New text file\u2026", page_action::Create{false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MenuFixture menu;
    menu.open_menu_on("notes.txt");
    ASSERT_TRUE(menu.ui.click_text(c.label, menu.page()));
    EXPECT_EQ(menu.actions, (PageActions{c.want}));
    // The menu closes by the next frame, and "Move to…", which is part of this file's menu, stands
    // for all of it.
    menu.ui.frame(menu.page());
    EXPECT_FALSE(menu.ui.find_text("Move to\u2026"));
  }
}

TEST(EntryMenus, DeleteIsRedAndCopyPathPutsTheFullPathOnTheClipboard) {
  MenuFixture menu;
  menu.open_menu_on("notes.txt");
  ASSERT_TRUE(menu.ui.find_text("Delete\u2026"));
  EXPECT_EQ(menu.ui.find_text("Delete\u2026")->colour, kit::RED);
  EXPECT_EQ(menu.ui.find_text("Move to\u2026")->colour, kit::TEXT);
  ASSERT_TRUE(menu.ui.click_text("Copy path", menu.page()));
  // The list does the copying itself, so no action reaches the page. The path is the folder
  // "/home/ann" joined to the name with a slash.
  EXPECT_TRUE(menu.actions.empty());
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "/home/ann/notes.txt");
}

TEST(EntryMenus, TheBackgroundMenuOffersNewEntriesUploadAndRefresh) {
  struct Case {
    const char* name;
    bool can_write;
    bool fresh_folder;
    bool writable;
  };
  // A folder on its way disables the writing entries even on a writable machine. Refresh stays
  // enabled in all three cases.
  const Case cases[] = {
      {"writable machine", true, false, true},
      {"read-only machine", false, false, false},
      {"another folder on its way", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuFixture menu;
    menu.machine.can_write = c.can_write;
    menu.browser.fresh_folder = c.fresh_folder;
    // A right click at a point below the four rows, so it lands on the background and not on an
    // entry.
    menu.ui.click(ImVec2(400, 500), menu.page(), 1);
    menu.ui.frame(menu.page());
    // Open and Copy path belong to the row menu; their absence shows that the click did not hit a
    // row.
    expect_menu(menu.ui,
                {{"New folder\u2026", c.writable},
                 {"New text file\u2026", c.writable},
                 {"Upload\u2026", c.writable},
                 {"Refresh", true}},
                {"Open", "Copy path"});
    ASSERT_TRUE(menu.ui.click_text("Refresh", menu.page()));
    EXPECT_EQ(menu.actions, (PageActions{page_action::Refresh{}}));
  }
  // Choosing Refresh used up the menu of each round above, so Upload gets a fixture of its own.
  MenuFixture menu;
  menu.ui.click(ImVec2(400, 500), menu.page(), 1);
  ASSERT_TRUE(menu.ui.click_text("Upload\u2026", menu.page()));
  EXPECT_EQ(menu.actions, (PageActions{page_action::Upload{}}));
}

} // namespace
} // namespace quorvel::desktop::files
