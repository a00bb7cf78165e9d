/*
 * Drives the Terminals page in a headless UI and checks its tab strip: titles, status dots,
 * selecting, dragging, renaming, closing and the context menu. The mouse is aimed at computed
 * positions, so the helpers below must agree with the strip's layout. Input takes effect as frames
 * are drawn, which is why clicks and key presses are mixed with calls that run frames. Results are
 * read from the page's state and from the texts that were drawn. The last test draws rows of the
 * shortcuts list on their own, without a page.
 */
#include "terminal_page_fixture.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/terminals/tab_strip.h"
#include "quorvel/desktop/terminals/terminal_menus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

constexpr CellMetrics CELL{.cell_width = 7, .cell_height = 10};
// Three tabs share 1000 points at 200 each from x = 8; their middle line is at y = 24.
constexpr float TAB = 200;
constexpr float MIDDLE = 24;
// Index 0 gives x = 108, index 1 gives 308 and index 2 gives 508. The width of 200 also holds when
// fewer than three tabs are open, as the closing tests rely on.
ImVec2 tab_middle(std::size_t index) {
  return ImVec2(8 + TAB * index + TAB / 2, MIDDLE);
}
// The button's middle lies 17 points in from the tab's right edge: 191 for the first tab.
ImVec2 close_button(std::size_t index) {
  return ImVec2(8 + TAB * (index + 1) - 17, MIDDLE);
}

// Ids stay with their tabs when the order changes, so comparing them shows a move that indexes
// would hide.
std::vector<std::uint64_t> tab_ids(const TerminalsPage& page) {
  std::vector<std::uint64_t> ids;
  for (const TerminalTab& tab : page.tabs) {
    ids.push_back(tab.id);
  }
  return ids;
}

TEST(TabStrip, TitlesNameEachMachineOnceWithItsAccountAndTheTabsNumber) {
  TerminalPageUi ui;
  open_terminal_tab(ui.page, "db", ui.build, std::nullopt);
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right,
                     ChosenMachine{"web", ui.build, OpenPlace::Right});
  // A second pane on db in the same tab: the title must still name db once, after the order in
  // which the machines first appear.
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Down,
                     ChosenMachine{"db", ui.build, OpenPlace::Below});
  open_terminal_tab(ui.page, "db", ui.build, std::nullopt);
  // Without a chosen machine the split stays on the machine of the current pane, so this tab is
  // still titled "db".
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
  open_terminal_tab(ui.page, "db", ui.build, std::nullopt);
  // The account makes this title differ from the plain "db" ones, so it takes no number although
  // it is the fourth tab on that machine.
  open_terminal_tab(ui.page, "db", ui.build, "backup");
  EXPECT_EQ(tab_title(ui.tab(0)), "db, web");
  EXPECT_EQ(tab_title(ui.tab(1)), "db");
  EXPECT_EQ(tab_title(ui.tab(2)), "db (2)");
  EXPECT_EQ(tab_title(ui.tab(3)), "db as backup");
  ui.tab(2).title = "logs";
  EXPECT_EQ(tab_title(ui.tab(2)), "logs") << "a typed title goes without the number";
}

TEST(TabStrip, ATabsDotShowsTheWorstStatusOfItsPanes) {
  struct Case {
    std::vector<ShellStatus> statuses;
    kit::Colour dot;
  };
  const std::vector<Case> cases{
      {{shell_status::Running{}, shell_status::Failed{"x"}}, kit::RED},
      {{shell_status::Reconnecting{1}, shell_status::Running{}}, kit::AMBER},
      {{shell_status::Gone{"x"}, shell_status::Starting{}}, kit::RED},
      {{shell_status::Running{}, shell_status::Ended{0}}, kit::GREEN},
      {{shell_status::Ended{std::nullopt}}, kit::MUTED},
  };
  for (const Case& c : cases) {
    TerminalPageUi ui;
    ui.open();
    // Starts at 1 because opening the tab already made the first pane. All the splits come before
    // any status is set, so that each pane ends with the status of its case.
    for (std::size_t i = 1; i < c.statuses.size(); ++i) {
      split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
    }
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      TerminalPageUi::set_status(ui.tab().panes[i], c.statuses[i]);
    }
    EXPECT_EQ(tab_status_colour(ui.tab()), c.dot) << kit::to_string(c.dot);
  }
}

// Three tabs on alpha, beta and gamma, the last current.
struct ThreeTabs {
  TerminalPageUi ui;
  ThreeTabs() {
    for (const char* name : {"alpha", "beta", "gamma"}) {
      open_terminal_tab(ui.page, name, ui.build, std::nullopt);
    }
    // Draws the tabs before a test aims the mouse at them.
    ui.frames(2);
  }
  // Each step gets a frame of its own, so that the press, the movement and the release are seen
  // one after the other and not as a single jump. The halfway point keeps the starting height,
  // which leaves the pointer on the strip.
  void drag(ImVec2 from, ImVec2 to) {
    ui.ui.move_mouse(from);
    // Long enough after the last click not to make a double-click of it.
    ui.frames(30);
    ui.ui.press_mouse(true);
    ui.frames(1);
    ui.ui.move_mouse(ImVec2((from.x + to.x) / 2, from.y));
    ui.frames(1);
    ui.ui.move_mouse(to);
    ui.frames(1);
    ui.ui.press_mouse(false);
    ui.frames(2);
  }
};

TEST(TabStrip, AClickSelectsADragMovesAndADropInPlaceChangesNothing) {
  ThreeTabs tabs;
  TerminalPageUi& ui = tabs.ui;
  const std::vector<std::uint64_t> ids = tab_ids(ui.page);
  ui.click(tab_middle(0));
  EXPECT_EQ(ui.page.active, 0u);
  // The keyboard goes to the tab's pane.
  ui.frames(2);
  EXPECT_TRUE(ui.current_pane_has_keyboard());

  tabs.drag(tab_middle(0), ImVec2(TerminalPageUi::WIDTH - 250, MIDDLE));
  EXPECT_EQ(tab_ids(ui.page), (std::vector<std::uint64_t>{ids[1], ids[2], ids[0]}))
      << "dragged past the last place, the tab goes last";
  // The current tab is followed by identity: the dragged tab moved from place 0 to 2, and the
  // active index moved with it.
  EXPECT_EQ(ui.page.active, 2u);

  // From 308 to 338 the pointer stays within the second tab, which ends at 408. The order holds,
  // but the press still selects the tab, so the active index goes from 2 to 1.
  tabs.drag(tab_middle(1), ImVec2(tab_middle(1).x + 30, MIDDLE));
  EXPECT_EQ(tab_ids(ui.page), (std::vector<std::uint64_t>{ids[1], ids[2], ids[0]}));
  EXPECT_EQ(ui.page.active, 1u);
}

TEST(TabStrip, ATitleIsRenamedInPlaceKeptOnEscapeAndBlankBringsBackTheAutomaticOne) {
  {
    SCOPED_TRACE("a double-click, a name, a click elsewhere");
    ThreeTabs tabs;
    TerminalPageUi& ui = tabs.ui;
    ui.click(tab_middle(1));
    // Sent straight after the first click, without idle frames between them, so that the two count
    // as a double-click.
    ui.ui.click(tab_middle(1), ui.draw);
    ASSERT_TRUE(ui.page.rename);
    EXPECT_EQ(ui.page.rename->text, "beta");
    ui.frames(2);
    // While its title is edited, the tab shows its field alone.
    EXPECT_EQ(ui.ui.find_texts("beta").size(), 1u);
    ImGui::SetCurrentContext(ui.ui.context());
    // One Backspace for each of the four letters of "beta", so that the field is empty before the
    // new name is typed.
    ui.tap(ImGuiKey_Backspace);
    ui.tap(ImGuiKey_Backspace);
    ui.tap(ImGuiKey_Backspace);
    ui.tap(ImGuiKey_Backspace);
    // The spaces around the name are there to be trimmed: the title becomes "logs".
    ui.type("  logs ");
    ui.click(ImVec2(600, 400));
    EXPECT_EQ(ui.tab(1).title, std::optional<std::string>("logs"));
    EXPECT_EQ(ui.page.rename, std::nullopt);
    ui.frames(1);
    EXPECT_TRUE(ui.ui.find_text("logs"));
    EXPECT_TRUE(ui.current_pane_has_keyboard());
  }
  {
    SCOPED_TRACE("Escape");
    ThreeTabs tabs;
    TerminalPageUi& ui = tabs.ui;
    ui.tab(0).title = "mine";
    ui.click(tab_middle(0));
    ui.ui.click(tab_middle(0), ui.draw);
    ui.frames(2);
    // Changes the text first, so that Escape has an edit to throw away; without it the title would
    // stay the same even if Escape saved.
    ui.type("x");
    ui.tap(ImGuiKey_Escape);
    EXPECT_EQ(ui.tab(0).title, std::optional<std::string>("mine"));
    EXPECT_EQ(ui.page.rename, std::nullopt);
  }
  {
    SCOPED_TRACE("only spaces");
    ThreeTabs tabs;
    TerminalPageUi& ui = tabs.ui;
    ui.tab(2).title = "z";
    // Starts the edit through the page's state and not by mouse. The frames after it let the field
    // take the keyboard, otherwise Enter would not reach it.
    ui.page.rename = TabRename{"   ", ui.tab(2).id, true};
    ui.frames(2);
    ui.tap(ImGuiKey_Enter);
    // A blank name clears the typed title instead of storing an empty one, and tab_title falls
    // back to the machine's name.
    EXPECT_EQ(ui.tab(2).title, std::nullopt);
    EXPECT_EQ(tab_title(ui.tab(2)), "gamma");
  }
}

TEST(TabStrip, ClosingATabAsksFirstOnlyWhenTwoOfItsShellsRun) {
  {
    SCOPED_TRACE("one running shell of two: closed at once by its button");
    TerminalPageUi ui;
    ui.open();
    split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
    // The second pane is left in its starting status, so a single shell counts as running and no
    // question is due.
    TerminalPageUi::set_status(ui.tab().panes[0], shell_status::Running{});
    ui.frames(2);
    ui.click(ImVec2(8 + 200 - 17, MIDDLE));
    EXPECT_TRUE(ui.page.tabs.empty());
    EXPECT_EQ(ui.page.close_confirm, std::nullopt);
  }
  {
    SCOPED_TRACE("a middle click on a tab that is not current");
    ThreeTabs tabs;
    const std::uint64_t first = tabs.ui.tab(0).id;
    tabs.ui.click(tab_middle(0), 2);
    EXPECT_EQ(tabs.ui.page.tabs.size(), 2u);
    const std::vector<std::uint64_t> left = tab_ids(tabs.ui.page);
    // The size alone would not tell which tab went; the id shows that it was the one clicked and
    // not the current one.
    EXPECT_EQ(std::count(left.begin(), left.end(), first), 0);
  }
  {
    SCOPED_TRACE("two running shells: the question waits");
    TerminalPageUi ui;
    ui.open();
    split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
    for (TerminalPane& pane : ui.tab().panes) {
      TerminalPageUi::set_status(pane, shell_status::Running{});
    }
    ui.frames(2);
    ui.click(close_button(0));
    EXPECT_EQ(ui.page.tabs.size(), 1u);
    // The tab stays open and the page notes its id, which is what the question is about.
    EXPECT_EQ(ui.page.close_confirm, ui.tab().id);
  }
}

TEST(TabStrip, TheContextMenuRenamesOrClosesTheTab) {
  ThreeTabs tabs;
  TerminalPageUi& ui = tabs.ui;
  ui.click(tab_middle(1), 1);
  ui.frames(1);
  ASSERT_TRUE(ui.ui.find_text("Rename"));
  // Closes beta, so gamma moves from index 2 to 1.
  ui.click(ui.middle_of("Close this tab"));
  EXPECT_EQ(ui.page.tabs.size(), 2u);
  EXPECT_EQ(tab_title(ui.tab(1)), "gamma");

  ui.frames(1);
  ui.click(tab_middle(0), 1);
  ui.frames(1);
  ui.click(ui.middle_of("Rename"));
  ASSERT_TRUE(ui.page.rename);
  EXPECT_EQ(ui.page.rename->tab, ui.tab(0).id);
  EXPECT_EQ(ui.page.rename->text, "alpha");
  // The menu has just set up the edit; the field has yet to ask for the keyboard.
  EXPECT_TRUE(ui.page.rename->focus_pending);
}

TEST(TerminalMenus, ShortcutRowsPutTheirKeysAsCapsAtTheRightEdgeAndTheSlashAsOr) {
  testing::HeadlessUi ui{ImVec2(600, 200)};
  ui.use_app_style();
  ImVec2 row;
  const auto draw = [&] {
    // Taken again in each frame before the rows are added, so it holds the top left corner of the
    // first row.
    row = ImGui::GetCursorScreenPos();
    add_shortcut_row("Ctrl C / Ctrl Shift C", "Copy selected text");
    add_shortcut_row("Ctrl 0", "Normal text size");
  };
  ui.frame(draw);
  ui.frame(draw);
  const std::vector<testing::DrawnText> texts = ui.texts();
  std::vector<std::string> first_row;
  std::vector<float> lefts;
  for (const testing::DrawnText& text : texts) {
    // Keeps the texts that end within the first row and leaves out its description, so just the
    // caps and the "or" remain.
    if (text.max.y <= row.y + SHORTCUT_ROW_HEIGHT && text.text != "Copy selected text") {
      first_row.push_back(text.text);
      lefts.push_back(text.min.x);
    }
  }
  // Painted from the right edge leftwards.
  EXPECT_EQ(first_row, (std::vector<std::string>{"C", "Shift", "Ctrl", "or", "C", "Ctrl"}));
  // Walks the left edges backwards: rising from last to first means that each text was painted to
  // the left of the one before it.
  EXPECT_TRUE(std::is_sorted(lefts.rbegin(), lefts.rend()));
  const auto description = ui.find_text("Copy selected text");
  ASSERT_TRUE(description);
  EXPECT_FLOAT_EQ(description->min.x, row.x);
  const std::vector<testing::DrawnText> zero = ui.find_texts("0");
  ASSERT_EQ(zero.size(), 1u);
  // A one-letter cap is 22 wide; its text is centred in it, ending at the row's right edge.
  EXPECT_NEAR((zero[0].min.x + zero[0].max.x) / 2, row.x + SHORTCUTS_LIST_WIDTH - 11, 1);
  // Pins the length of the shortcuts table; adding or removing a row there means changing this
  // number too.
  EXPECT_EQ(std::size(TERMINAL_SHORTCUTS), 16u);
}

} // namespace
} // namespace quorvel::desktop
