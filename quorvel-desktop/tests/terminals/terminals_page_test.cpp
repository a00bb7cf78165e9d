/*
 * Drives the whole Terminals page in a headless frame with a mouse and keys, and checks what is
 * painted and what changes in the page. Most tests set up tabs through the same functions the page
 * uses, run some frames so that sizes and hover states settle, act at a fixed point, and run more
 * frames before they look. Those points follow from the fixture's width of 1220 and the tab
 * widths, so a change of layout moves them. A few tests call the helpers for widths, bar text,
 * page visits and running shells without drawing.
 */
#include "terminal_page_fixture.h"

#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/palette.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// Given to split_current_pane when a test splits directly; splits made by clicks use the page's
// own measure.
constexpr CellMetrics CELL{.cell_width = 7, .cell_height = 10};
// The tools from the right: keyboard shortcuts, find, split down, split right, broadcast.
const ImVec2 BROADCAST_BUTTON(TerminalPageUi::WIDTH - 172 + 14, 21);
// 1220 - 134 + 14 puts the click at x = 1100, and 21 is midway down the 42 points above the panes.
const ImVec2 SPLIT_RIGHT_BUTTON(TerminalPageUi::WIDTH - 134 + 14, 21);
const ImVec2 SHORTCUTS_BUTTON(TerminalPageUi::WIDTH - 36 + 14, 21);
// Where the panes start below the tab strip; the layout computed in a test must start there too to
// match the drawn one.
constexpr float CONTENT_TOP = 42;

TEST(TerminalsPage, TabsTakeAnEqualShareOfTheStripWithinTheirLeastAndMostWidth) {
  struct Case {
    float available;
    std::size_t tabs;
    float width;
  };
  // The share is rounded down and then held between 124 and 200. 1000 / 10 = 100 becomes 124, 1000
  // / 4 = 250 becomes 200, and 1000 / 6 stays as 166. In a strip of 100 points a tab keeps 124 and
  // is wider than the strip.
  for (const Case& c : {Case{1000, 10, 124}, Case{1000, 4, 200}, Case{1000, 6, 166},
                        Case{1000, 1, 200}, Case{100, 1, 124}}) {
    EXPECT_EQ(terminal_tab_width(c.available, c.tabs), c.width) << c.available << " " << c.tabs;
  }
}

TEST(TerminalsPage, TenTabsScrollTheStripToTheCurrentTabAndFewTabsLeaveTheButtonAfterThem) {
  {
    SCOPED_TRACE("ten tabs in 1000 points");
    TerminalPageUi ui;
    for (int i = 0; i < 10; ++i) {
      ui.open();
    }
    // The strip has to be laid out before it can scroll to the current tab, so several frames pass
    // before positions are read.
    ui.frames(3);
    EXPECT_EQ(ui.page.strip_width, 1000);
    EXPECT_EQ(ui.page.strip_tab_count, 10u);
    const auto eighth = ui.ui.find_text("build (8)");
    const auto ninth = ui.ui.find_text("build (9)");
    ASSERT_TRUE(eighth && ninth);
    // Titles start at the same offset in their tabs, so the distance between two titles is the
    // width of a tab.
    EXPECT_FLOAT_EQ(ninth->min.x - eighth->min.x, 124);
    // The strip shows 1000 of its 1240 points; the tenth tab, the current one, is scrolled in.
    const auto last = ui.ui.find_text("build (10)");
    ASSERT_TRUE(last);
    EXPECT_LT(last->max.x, 8 + 1000);
    // The last tab ends at the strip's right edge, 1008, so it starts at 884, and its title 28
    // points further in at 912.
    EXPECT_FLOAT_EQ(last->min.x, 8 + 1000 - 124 + 28);
  }
  {
    SCOPED_TRACE("two tabs");
    TerminalPageUi ui;
    ui.open();
    ui.open();
    ui.frames(2);
    const auto first = ui.ui.find_text("build");
    const auto second = ui.ui.find_text("build (2)");
    ASSERT_TRUE(first && second);
    EXPECT_FLOAT_EQ(second->min.x - first->min.x, 200);
    // The new-tab button is centred 20 points after the strip's end.
    ui.ui.move_mouse(ImVec2(8 + 400 + 20, 21));
    // The pointer has to rest on the button for its tooltip to be painted.
    ui.frames(2);
    EXPECT_TRUE(ui.ui.find_text("Open a terminal (Ctrl+Shift+T)"));
  }
}

// The ratios of a tab's splits, root first.
std::vector<float> ratios_of(const PaneTree& tree) {
  std::vector<float> out;
  const PaneTree* node = &tree;
  while (const auto* split = std::get_if<PaneTree::Split>(&node->node)) {
    out.push_back(split->ratio);
    node = split->second.get();
  }
  return out;
}

TEST(TerminalsPage, ADividerDraggedStopsAtATenthOfItsSplitAndADoubleClickEqualizesTheWholeTab) {
  TerminalPageUi ui;
  ui.open();
  // Each new pane becomes the current one, so the splits nest to the right: 1 | (2 | (3 | 4)) by
  // position.
  for (int i = 0; i < 3; ++i) {
    split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
  }
  ui.frames(2);
  ASSERT_EQ(ui.tab().panes.size(), 4u);
  // The root's divider is at round(0.5 × 1219).
  const float root = 610;
  ImGui::SetCurrentContext(ui.ui.context());
  ui.ui.move_mouse(ImVec2(root + 1, 300));
  // The divider must be hovered in a frame of its own before the press, or the press would not
  // find it.
  ui.frames(1);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
  ui.ui.press_mouse(true);
  ui.frames(1);
  // x = 2 asks for a ratio near 0.002, which is held at 0.1.
  ui.ui.move_mouse(ImVec2(2, 300));
  ui.frames(2);
  EXPECT_FLOAT_EQ(ratios_of(ui.tab().tree).at(0), 0.1f);
  // The button is still down, so the same drag goes on to the other end and is held at 0.9.
  ui.ui.move_mouse(ImVec2(TerminalPageUi::WIDTH - 1, 300));
  ui.frames(2);
  EXPECT_FLOAT_EQ(ratios_of(ui.tab().tree).at(0), 0.9f);
  ui.ui.press_mouse(false);
  ui.frames(2);

  // The innermost divider, double-clicked, gives all four panes a quarter.
  const PaneLayout layout = layout_pane_tree(ui.tab().tree, {0, CONTENT_TOP, 1220, 700});
  const float inner = layout.dividers.back().line.min_x;
  ui.click(ImVec2(inner, 300));
  // Goes straight to the same point, without the fixture's move and extra frame, so that the two
  // clicks count as one double-click.
  ui.ui.click(ImVec2(inner, 300), ui.draw);
  ui.frames(1);
  const std::vector<float> ratios = ratios_of(ui.tab().tree);
  ASSERT_EQ(ratios.size(), 3u);
  // A ratio is the first child's share of its own split: 1/4 of the whole leaves 3/4, a third of
  // that is 1/4, and half of the remaining 1/2 is 1/4 again.
  EXPECT_FLOAT_EQ(ratios[0], 0.25f);
  EXPECT_FLOAT_EQ(ratios[1], 1.0f / 3);
  EXPECT_FLOAT_EQ(ratios[2], 0.5f);
}

TEST(TerminalsPage, AZoomedTabHasNoDividers) {
  TerminalPageUi ui;
  ui.open();
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
  ui.tab().zoomed = true;
  ui.frames(2);
  ImGui::SetCurrentContext(ui.ui.context());
  // Where the divider would be if the tab were not zoomed; the drag from here must leave the ratio
  // at 0.5.
  ui.ui.move_mouse(ImVec2(610, 300));
  ui.frames(2);
  EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeEW);
  ui.ui.press_mouse(true);
  ui.frames(1);
  ui.ui.move_mouse(ImVec2(100, 300));
  ui.frames(2);
  ui.ui.press_mouse(false);
  ui.frames(1);
  EXPECT_FLOAT_EQ(ratios_of(ui.tab().tree).at(0), 0.5f);
  EXPECT_TRUE(ui.tab().zoomed);
}

TEST(TerminalsPage, TheBroadcastButtonNeedsTwoPanesAndTheBarCountsTheRunningShells) {
  TerminalPageUi ui;
  ui.open();
  ui.frames(2);
  ui.click(BROADCAST_BUTTON);
  EXPECT_FALSE(ui.tab().broadcast) << "one pane has no one to broadcast to";
  ui.frames(1);
  EXPECT_TRUE(ui.ui.find_text("To type into several shells at once, split this tab first"));

  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right,
                     ChosenMachine{"alpha", mesh::DeviceKey::generate()->id(), OpenPlace::Right});
  // The alpha pane is current, so this second split opens another shell on alpha.
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Down, std::nullopt);
  for (TerminalPane& pane : ui.tab().panes) {
    TerminalPageUi::set_status(pane, shell_status::Running{});
  }
  ui.frames(1);
  ui.click(BROADCAST_BUTTON);
  EXPECT_TRUE(ui.tab().broadcast);
  EXPECT_EQ(ui.page.focus_frames, 5);
  ui.frames(1);
  // Shells are counted by pane, but a machine is named once and the names are sorted: the panes
  // are build, alpha, alpha.
  EXPECT_TRUE(ui.ui.find_text("Everything you type goes to 3 shells: alpha, build"));
  EXPECT_TRUE(ui.ui.find_text("Stop broadcasting"));

  // An ended shell no longer counts, though its pane stays open. With the third pane closed,
  // build's is the only one still running.
  TerminalPageUi::set_status(ui.tab().panes[1], shell_status::Ended{0});
  close_pane(ui.page, ui.tab().panes[2].id);
  EXPECT_EQ(broadcast_bar_text(ui.tab()), "Everything you type goes to 1 shell: build");
  TerminalPageUi::set_status(ui.tab().panes[0], shell_status::Failed{"no"});
  close_pane(ui.page, ui.tab().panes[1].id);
  ASSERT_EQ(ui.tab().panes.size(), 1u);
  EXPECT_EQ(broadcast_bar_text(ui.tab()), "Everything you type goes to 0 shells: ");
  ui.frames(2);
  EXPECT_TRUE(ui.tab().broadcast) << "closing panes leaves the tab broadcasting";
  ui.click(BROADCAST_BUTTON);
  EXPECT_TRUE(ui.tab().broadcast) << "the button is disabled with one pane";
  // The bar keeps its own button, the way to stop once the tool button is disabled.
  ui.click(ui.middle_of("Stop broadcasting"));
  EXPECT_FALSE(ui.tab().broadcast);
  ui.frames(1);
  EXPECT_FALSE(ui.ui.find_text("Stop broadcasting"));
}

// The bar's text stands right of the broadcast icon, ending before "Stop broadcasting"; with room
// to spare it is whole at any width of the page, never cut for a rounding of its own width.
TEST(TerminalsPage, TheBroadcastBarsTextIsWholeWhereThereIsRoomForIt) {
  TerminalPageUi ui;
  ui.open("build-server");
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right,
                     ChosenMachine{"web-1", mesh::DeviceKey::generate()->id(), OpenPlace::Right});
  for (TerminalPane& pane : ui.tab().panes) {
    TerminalPageUi::set_status(pane, shell_status::Running{});
  }
  ui.tab().broadcast = true;
  // Captured by reference, so the loop below changes the width of the page from one frame to the
  // next.
  float width = 0;
  // Replaces the fixture's drawing, which has a fixed width; the rest of the frame is set up in
  // the same way.
  ui.draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(width, TerminalPageUi::HEIGHT), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(ui.page, context);
    ImGui::EndChild();
  };
  // Steps of 7.25 points give 45 widths from 900 to 1219, most of them not whole numbers, where
  // rounding could cut the text.
  for (width = 900; width <= 1220; width += 7.25f) {
    SCOPED_TRACE(width);
    ui.frames(1);
    EXPECT_TRUE(ui.ui.find_text("Everything you type goes to 2 shells: build-server, web-1"));
  }
}

TEST(TerminalsPage, TheSplitToolOpensThePaneOnTheSameMachineOrSaysItIsTooSmall) {
  TerminalPageUi ui;
  ui.open("build", "admin");
  ui.frames(2);
  ui.click(SPLIT_RIGHT_BUTTON);
  ASSERT_EQ(ui.tab().panes.size(), 2u);
  EXPECT_EQ(ui.tab().panes[1].machine_name, "build");
  EXPECT_EQ(ui.tab().panes[1].account, std::optional<std::string>("admin"));
  EXPECT_EQ(ui.tab().current, ui.tab().panes[1].id);
  // Each split halves the current pane, until the half would be narrower than 150 points.
  std::size_t before_refusal = 0;
  // Ends at the first toast. The limit of 8 keeps the test from running on if no refusal ever
  // comes.
  for (int split = 0; split < 8 && ui.state.toasts.shown().empty(); ++split) {
    // The pane has to be drawn at its new width first, because the next split is judged by the
    // size the terminal has then.
    ui.frames(1);
    before_refusal = ui.tab().panes.size();
    ui.click(SPLIT_RIGHT_BUTTON);
  }
  EXPECT_EQ(ui.tab().panes.size(), before_refusal);
  // Without this the test would also pass if the very first click of the loop were refused.
  EXPECT_GT(before_refusal, 2u);
  ASSERT_EQ(ui.state.toasts.shown().size(), 1u);
  EXPECT_EQ(ui.state.toasts.shown()[0].text,
            "This pane is too small to split. Close another one or make the window larger.");
}

TEST(TerminalsPage, WithNoTabThePageOffersTheChooserOrElseTheMachinesPage) {
  {
    SCOPED_TRACE("no machine allows a shell");
    TerminalPageUi ui;
    // The machine grants shell access but is offline, so it does not count as one to open a shell
    // on.
    proto::Device offline = online_shell_machine("db");
    offline.online = false;
    ui.state.session.devices = SharedList<proto::Device>({offline});
    ui.frames(3);
    EXPECT_TRUE(ui.ui.find_text("No terminals open"));
    EXPECT_TRUE(ui.ui.find_text("Pick a machine to open a shell on it."));
    EXPECT_FALSE(ui.ui.find_text("Filter by name or tag"));
    ui.click(ui.middle_of("Show machines"));
    // The page does not switch by itself: it queues a command in the app state, which the test
    // reads there.
    ASSERT_EQ(ui.state.commands.size(), 1u);
    EXPECT_EQ(ui.state.commands[0], AppCommand(command::ShowPage{Page::Machines}));
    EXPECT_TRUE(ui.page.tabs.empty());
  }
  {
    SCOPED_TRACE("a machine allows one: the chooser has the keyboard and Enter opens it");
    TerminalPageUi ui;
    const proto::Device db = online_shell_machine("db");
    ui.state.session.devices = SharedList<proto::Device>({db});
    ui.frames(3);
    EXPECT_FALSE(ui.ui.find_text("Show machines"));
    EXPECT_TRUE(ui.ui.find_text("db"));
    // No click comes before it, so Enter works only if the chooser took the keyboard by itself.
    ui.tap(ImGuiKey_Enter);
    ASSERT_EQ(ui.page.tabs.size(), 1u);
    EXPECT_EQ(ui.tab().panes[0].machine_name, "db");
    EXPECT_EQ(ui.tab().panes[0].endpoint, db.id);
    EXPECT_EQ(ui.tab().panes[0].account, std::nullopt);
  }
}

TEST(TerminalsPage, TheNewTabButtonOpensTheChooserWhoseMachineOpensATabOrSplits) {
  TerminalPageUi ui;
  const proto::Device db = online_shell_machine("db");
  ui.state.session.devices = SharedList<proto::Device>({db});
  ui.open();
  ui.frames(2);
  // One tab of 200 points puts the button at x = 228; with two tabs, further down, it is at 428.
  const ImVec2 plus(8 + 200 + 20, 21);
  ui.click(plus);
  ui.frames(2);
  EXPECT_TRUE(ui.ui.find_text("Enter opens a tab, Ctrl+Enter splits the current pane"));
  ui.tap(ImGuiKey_Enter);
  ASSERT_EQ(ui.page.tabs.size(), 2u);
  EXPECT_EQ(ui.tab(1).panes[0].machine_name, "db");
  EXPECT_EQ(ui.page.active, 1u);

  ui.frames(2);
  ui.click(ImVec2(8 + 400 + 20, 21));
  ui.frames(2);
  ImGui::SetCurrentContext(ui.ui.context());
  // Held for this one key press and cleared at once, so that later input is not read as Ctrl.
  // GetIO works on the current context, hence the call before.
  ImGui::GetIO().KeyCtrl = true;
  ui.tap(ImGuiKey_Enter);
  ImGui::GetIO().KeyCtrl = false;
  ASSERT_EQ(ui.page.tabs.size(), 2u);
  ASSERT_EQ(ui.tab(1).panes.size(), 2u) << "Ctrl+Enter splits the current pane";
  EXPECT_EQ(ui.tab(1).panes[1].machine_name, "db");
}

TEST(TerminalsPage, TheChooserOpenedFromOutsideTheButtonIsTheSamePopupAtTheRowAsked) {
  TerminalPageUi ui;
  const proto::Device db = online_shell_machine("db");
  const proto::Device web = online_shell_machine("web");
  ui.state.session.devices = SharedList<proto::Device>({db, web});
  ui.open();
  ui.frames(2);
  // Left over from an earlier use; with it in place neither machine would be listed, so opening
  // has to clear it.
  ui.page.chooser.filter = "old";
  ui.after_page = [&] {
    // Rows count from 0, so this asks for web, the second machine. It runs inside the page's
    // window because the popup belongs to that window.
    open_terminal_chooser(ui.page, 1);
    ui.after_page = nullptr;
  };
  ui.frames(3);
  EXPECT_EQ(ui.page.chooser.filter, "");
  EXPECT_TRUE(ui.ui.find_text("Enter opens a tab, Ctrl+Enter splits the current pane"));
  ui.tap(ImGuiKey_Enter);
  ASSERT_EQ(ui.page.tabs.size(), 2u);
  EXPECT_EQ(ui.tab(1).panes[0].machine_name, "web");
}

TEST(TerminalsPage, TheShortcutsButtonShowsTheListAndHidesItAgain) {
  TerminalPageUi ui;
  ui.open();
  ui.frames(2);
  ui.click(SHORTCUTS_BUTTON);
  ui.frames(1);
  EXPECT_TRUE(ui.ui.find_text("Select text in vim, htop and the like"));
  EXPECT_TRUE(ui.ui.find_text("Go to the pane in that direction"));
  // The same button closes the list, so a click on it must not close and reopen it in one go.
  ui.click(SHORTCUTS_BUTTON);
  ui.frames(1);
  EXPECT_FALSE(ui.ui.find_text("Select text in vim, htop and the like"));
}

// A tab of two running shells on alpha and beta whose close button was clicked.
struct CloseQuestion {
  TerminalPageUi ui;
  CloseQuestion() {
    open_terminal_tab(ui.page, "alpha", ui.build, std::nullopt);
    split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right,
                       ChosenMachine{"beta", mesh::DeviceKey::generate()->id(), OpenPlace::Right});
    for (TerminalPane& pane : ui.tab().panes) {
      TerminalPageUi::set_status(pane, shell_status::Running{});
    }
    ui.frames(2);
    // Inside the close button of the first tab, which ends at 8 + 200 = 208.
    ui.click(ImVec2(8 + 200 - 17, 24));
    ui.frames(2);
  }
};

TEST(TerminalsPage, EnterInTheCloseQuestionClosesTheTabAndEscapeKeepsIt) {
  {
    CloseQuestion question;
    TerminalPageUi& ui = question.ui;
    // Holds the id of the tab asked about, not its position, so it still means the same tab if
    // others move.
    ASSERT_EQ(ui.page.close_confirm, ui.tab().id);
    EXPECT_TRUE(ui.ui.find_text("Close 2 terminals?"));
    EXPECT_TRUE(
        ui.ui.find_text("Their shells on alpha, beta and everything running in them will stop."));
    ui.tap(ImGuiKey_Enter);
    EXPECT_TRUE(ui.page.tabs.empty());
    EXPECT_EQ(ui.page.close_confirm, std::nullopt);
  }
  {
    CloseQuestion question;
    TerminalPageUi& ui = question.ui;
    ImGui::SetCurrentContext(ui.ui.context());
    EXPECT_TRUE(kit::modal_dialog_open());
    ui.tap(ImGuiKey_Escape);
    EXPECT_EQ(ui.page.tabs.size(), 1u);
    EXPECT_EQ(ui.page.close_confirm, std::nullopt);
    // The dialog has to be gone before the pane can take the keyboard back, which needs a frame or
    // two.
    ui.frames(2);
    EXPECT_TRUE(ui.current_pane_has_keyboard());
    EXPECT_FALSE(ui.ui.find_text("Close 2 terminals?"));
    EXPECT_FALSE(kit::modal_dialog_open());
    ui.click(ImVec2(8 + 200 - 17, 24));
    ui.frames(2);
    EXPECT_TRUE(ui.ui.find_text("Close 2 terminals?")) << "asked again on the next close";
  }
  {
    SCOPED_TRACE("the tab went while the question waited");
    CloseQuestion question;
    TerminalPageUi& ui = question.ui;
    // Closes the tab behind the question's back. The next frames must drop the question, as its id
    // no longer names a tab.
    close_tab(ui.page, ui.tab().id);
    ui.frames(2);
    EXPECT_EQ(ui.page.close_confirm, std::nullopt);
  }
}

TEST(TerminalsPage, ThePageShownAgainGivesTheKeyboardBackForThirtyFrames) {
  TerminalsPage page;
  note_page_shown(page, 10);
  EXPECT_EQ(page.focus_frames, 30);
  EXPECT_TRUE(page.chooser.focus) << "no tab: the chooser takes the keyboard";
  page.focus_frames = 0;
  page.chooser.focus = false;
  // Frame 11 follows 10 directly, so the page was never away and nothing is asked for. Before 13 a
  // frame is missing, which counts as being shown again.
  note_page_shown(page, 11);
  EXPECT_EQ(page.focus_frames, 0);
  note_page_shown(page, 13);
  EXPECT_EQ(page.focus_frames, 30);
}

TEST(RunningShells, EachRunningPaneNamesItsMachineOnce) {
  TerminalPageUi ui;
  open_terminal_tab(ui.page, "alpha", ui.build, std::nullopt);
  split_current_pane(ui.page, ui.state, CELL, SplitDirection::Right, std::nullopt);
  open_terminal_tab(ui.page, "beta", ui.build, std::nullopt);
  TerminalPageUi::set_status(ui.tab(0).panes[0], shell_status::Running{});
  TerminalPageUi::set_status(ui.tab(0).panes[1], shell_status::Running{});
  TerminalPageUi::set_status(ui.tab(1).panes[0], shell_status::Reconnecting{2});
  // The result has one entry per running pane, so alpha is there twice, and beta, which is
  // reconnecting, is left out.
  EXPECT_EQ(running_shell_machines(ui.page), (std::vector<std::string>{"alpha", "alpha"}));
}

} // namespace
} // namespace quorvel::desktop
