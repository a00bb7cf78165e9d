/*
 * Exercises the tab and pane operations directly on a TerminalsPage, without drawing a frame. The
 * fixture swaps the page's shell starter for a recorder, so a test sees which machine and account
 * a shell was asked for and can read the input queue its session would have read. Tests change the
 * page through the free functions and then compare ids, trees, the current tab or pane, toasts and
 * focus_frames. Ids come from one counter shared by panes and tabs, so the literal ids in a test
 * depend on the exact order of the opens and splits before them.
 */
#include "quorvel/desktop/terminals/terminal_tabs.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// Compared with the toast's whole text, so a change of wording in the page must be made here too.
const std::string PANE_TOO_SMALL =
    "This pane is too small to split. Close another one or make the window larger.";

// Every shell the page started, with the queue each session would read.
struct StartedShell {
  crypto::EndpointId machine;
  std::optional<std::string> account;
  // The same object that the pane's handle holds, so a status or output set through it is what the
  // pane shows.
  std::shared_ptr<TerminalShared> terminal;
  // Held here as well as by the pane, so what was queued can still be read after the pane has
  // closed.
  std::shared_ptr<ShellInputQueue> input;
};

struct Tabs : ::testing::Test {
  TerminalsPage page;
  AppState state{.here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  // 7 x 10 points a cell: a new pane of 80 x 24 is 560 x 240 points.
  CellMetrics cell{.cell_width = 7, .cell_height = 10};
  // In the order of starting: started[0] belongs to the first pane opened, whatever the order of
  // tabs and panes later.
  std::vector<StartedShell> started;
  const crypto::EndpointId build = mesh::DeviceKey::generate()->id();
  const crypto::EndpointId other = mesh::DeviceKey::generate()->id();

  Tabs() {
    // Only records the request: no session runs, so a status changes or a queue empties only when
    // the test does it. The lambda holds the fixture's address and must not be called after the
    // fixture is gone.
    page.start_shell =
        [this](const crypto::EndpointId& machine, const std::optional<std::string>& account,
               std::shared_ptr<TerminalShared> terminal, std::shared_ptr<ShellInputQueue> input) {
          started.push_back({machine, account, std::move(terminal), std::move(input)});
        };
  }

  void open(std::optional<std::string> account = std::nullopt) {
    open_terminal_tab(page, "build", build, std::move(account));
  }
  // With no chosen machine the new pane takes the machine and account of the current pane.
  void split(SplitDirection direction, std::optional<ChosenMachine> chosen = std::nullopt) {
    split_current_pane(page, state, cell, direction, chosen);
  }
  // With no tab open, active is 0 and at() throws, so the test fails instead of reading past the
  // end.
  TerminalTab& current_tab() { return page.tabs.at(page.active); }
  std::vector<std::uint64_t> numbers() const {
    std::vector<std::uint64_t> out;
    for (const TerminalTab& tab : page.tabs) {
      out.push_back(tab.number);
    }
    return out;
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const Toast& toast : state.toasts.shown()) {
      out.push_back(toast.text);
    }
    return out;
  }
};

// The pane takes its id before its tab does: the first open gives pane 1 and tab 2, the split pane
// 3, the second open pane 4 and tab 5.
TEST_F(Tabs, PanesAndTabsTakeTheirIdsFromOneCounterAndEachPaneStartsItsShell) {
  open();
  ASSERT_EQ(page.tabs.size(), 1u);
  EXPECT_EQ(page.tabs[0].panes[0].id, 1u);
  EXPECT_EQ(page.tabs[0].id, 2u);
  EXPECT_EQ(page.tabs[0].current, 1u);
  EXPECT_EQ(page.tabs[0].tree, PaneTree::leaf(1));
  EXPECT_EQ(page.focus_frames, 30);
  EXPECT_TRUE(page.reveal_active_tab);
  split(SplitDirection::Right);
  EXPECT_EQ(page.tabs[0].panes[1].id, 3u);
  open();
  EXPECT_EQ(page.tabs[1].panes[0].id, 4u);
  EXPECT_EQ(page.tabs[1].id, 5u);
  EXPECT_EQ(page.active, 1u);

  ASSERT_EQ(started.size(), 3u);
  for (const StartedShell& shell : started) {
    EXPECT_EQ(shell.machine, build);
    EXPECT_FALSE(shell.account);
    // The size is there before any frame is drawn, so a split made straight after an open has a
    // pane size to judge by.
    EXPECT_EQ(shell.terminal->applied_size(), (TerminalSize{80, 24}));
    shell.terminal->with_screen([](TerminalScreen& screen) {
      EXPECT_EQ(screen.rows(), 24);
      EXPECT_EQ(screen.cols(), 80);
    });
  }
  EXPECT_EQ(started[0].terminal, page.tabs[0].panes[0].terminal.handle().shared);
}

// The split turns the admin tab, still current, into a mixed one. Closing the first tab frees
// number 1, so the next open of build takes 1 again beside the 2 that is left. When that tab
// becomes mixed as well, its 1 no longer counts and the last open gets 1 once more.
TEST_F(Tabs, TabsAreNumberedLowestFreeAmongTabsOfTheSameMachineAndAccount) {
  open();
  open();
  open("admin");
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{1, 2, 1}));
  // A tab with panes on two machines is no tab of build's.
  split(SplitDirection::Right, ChosenMachine{"other", other, OpenPlace::Right});
  // close_tab takes a tab's id, while select_tab below takes its position in the strip.
  close_tab(page, page.tabs[0].id);
  open();
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{2, 1, 1}));
  select_tab(page, 2);
  split(SplitDirection::Right, ChosenMachine{"other", other, OpenPlace::Right});
  open();
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{2, 1, 1, 1}));
  // Five opens and two splits. The first split came after three opens, so its shell is started[3].
  ASSERT_EQ(started.size(), 7u);
  EXPECT_EQ(started[3].machine, other);
  EXPECT_FALSE(started[3].account) << "the chosen machine opens as its default account";
}

TEST(TabMatchesMachine, OneMachineByNameAndTheSameAccountInEveryPane) {
  TerminalsPage page;
  AppState state{.here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  const CellMetrics cell{.cell_width = 7, .cell_height = 10};
  const crypto::EndpointId id = mesh::DeviceKey::generate()->id();
  open_terminal_tab(page, "build", id, std::nullopt);
  open_terminal_tab(page, "build", id, "admin");
  split_current_pane(page, state, cell, SplitDirection::Down, std::nullopt);
  open_terminal_tab(page, "build", id, std::nullopt);
  // The pane named db has the same id as build, so the last two cases can fail to match only by
  // comparing names.
  split_current_pane(page, state, cell, SplitDirection::Down, ChosenMachine{"db", id});
  struct Case {
    const char* name;
    std::size_t tab;
    const char* machine;
    std::optional<std::string> account;
    bool matches;
  };
  const Case cases[] = {
      {"same machine, no account", 0, "build", std::nullopt, true},
      {"an account asked, none in the tab", 0, "build", "admin", false},
      {"another machine's name", 0, "db", std::nullopt, false},
      {"two panes as admin", 1, "build", "admin", true},
      {"no account asked, the tab's is admin", 1, "build", std::nullopt, false},
      {"another account", 1, "build", "root", false},
      {"panes on two machines", 2, "build", std::nullopt, false},
      {"panes on two machines, the other's name", 2, "db", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tab_matches_machine(c.machine, c.account, page.tabs.at(c.tab)), c.matches);
  }
  // A tab without panes matches no machine; a check that merely looked for a differing pane would
  // accept it.
  EXPECT_FALSE(tab_matches_machine("build", std::nullopt, TerminalTab{.tree = PaneTree::leaf(0)}));
}

// A refused split must leave the tab as it was, including its zoom, while an accepted one ends the
// zoom and makes the new pane current.
TEST_F(Tabs, ASplitThatLeavesAHalfTooSmallIsRefusedWithAToastAndChangesNothing) {
  open();
  // 40 columns of 7 points: half is 140 points.
  page.tabs[0].panes[0].terminal.handle().shared->set_applied_size({40, 12});
  page.tabs[0].zoomed = true;
  page.focus_frames = 0;
  split(SplitDirection::Right);
  EXPECT_EQ(toasts(), std::vector<std::string>{PANE_TOO_SMALL});
  EXPECT_EQ(page.tabs[0].panes.size(), 1u);
  EXPECT_EQ(page.tabs[0].tree, PaneTree::leaf(1));
  EXPECT_TRUE(page.tabs[0].zoomed);
  // next_id holds the last id given out, here the tab's 2. The refusal used none up, so the next
  // pane gets 3.
  EXPECT_EQ(page.next_id, 2u);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(page.focus_frames, 0);

  // 12 rows of 10 points are 120 points high: the halves are 60.
  split(SplitDirection::Down);
  EXPECT_EQ(page.tabs[0].panes.size(), 2u);
  EXPECT_EQ(page.tabs[0].current, 3u);
  EXPECT_FALSE(page.tabs[0].zoomed);
  EXPECT_EQ(page.tabs[0].tree,
            PaneTree::split(SplitDirection::Down, 0.5f, PaneTree::leaf(1), PaneTree::leaf(3)));
  EXPECT_EQ(page.focus_frames, 30);

  // The new pane has 24 rows: its half is 120 points. The current pane of 11 rows is not.
  page.tabs[0].panes[1].terminal.handle().shared->set_applied_size({80, 11});
  // Empties the list so that the next comparison sees the new refusal and not the earlier toast of
  // the same text.
  state.toasts = Toasts{};
  split(SplitDirection::Down);
  EXPECT_EQ(toasts(), std::vector<std::string>{PANE_TOO_SMALL});
  EXPECT_EQ(page.tabs[0].panes.size(), 2u);
}

TEST_F(Tabs, ClosingAPaneStopsItsShellAndGivesTheKeyboardToItsNeighbour) {
  open();
  split(SplitDirection::Right);
  split(SplitDirection::Right);
  // Three side by side: 1 | 3 | 4.
  ASSERT_EQ(started.size(), 3u);
  // Taken before the close, because the queue is checked after its pane is gone.
  const std::shared_ptr<ShellInputQueue> middle = started[1].input;
  // The last split made pane 4 current. Pane 3 has a neighbour on both sides, which shows that the
  // left one is preferred.
  page.tabs[0].current = 3;
  close_pane(page, 3);
  EXPECT_EQ(page.tabs[0].current, 1u) << "the pane to the left";
  // Takes the Stop out of this queue, which is why the loop at the end does not look for it there.
  ASSERT_TRUE(middle->take());
  EXPECT_TRUE(middle->is_closed());
  EXPECT_FALSE(started[0].input->is_closed());
  EXPECT_EQ(page.tabs[0].tree,
            PaneTree::split(SplitDirection::Right, 0.5f, PaneTree::leaf(1), PaneTree::leaf(4)));
  close_pane(page, 1);
  EXPECT_EQ(page.tabs[0].current, 4u) << "no pane left or above: the one to the right";
  EXPECT_EQ(page.tabs[0].tree, PaneTree::leaf(4));

  // A pane closed that is not the current one leaves the current one.
  split(SplitDirection::Down);
  page.tabs[0].current = 4;
  close_pane(page, 5);
  EXPECT_EQ(page.tabs[0].current, 4u);
  // Pane 5 is gone already, so closing it again must not touch pane 4.
  close_pane(page, 5);
  EXPECT_EQ(page.tabs[0].panes.size(), 1u);

  // Closing a tab's last pane closes the tab too, and with no tab left active goes back to 0.
  close_pane(page, 4);
  EXPECT_TRUE(page.tabs.empty());
  EXPECT_EQ(page.active, 0u);
  // Each session was told to stop, and nothing more comes after.
  for (const StartedShell& shell : started) {
    std::optional<ShellInput> last;
    // Drains the queue and keeps the last input, which must be the Stop even if other input was
    // waiting before it.
    while (std::optional<ShellInput> input = shell.input->take()) {
      last = std::move(input);
    }
    if (shell.input != middle) {
      EXPECT_EQ(last, ShellInput(shell_input::Stop{}));
    }
    EXPECT_TRUE(shell.input->is_closed());
  }
}

TEST_F(Tabs, TheStopReachesTheSessionAheadOfTheClosedQueue) {
  open();
  const std::shared_ptr<ShellInputQueue> input = started[0].input;
  send_to_shell(page.tabs[0].panes[0], "ls\r");
  // Empty text queues nothing: the input after the first bytes is already the Stop.
  send_to_shell(page.tabs[0].panes[0], "");
  // Input queued before the close is still delivered in order. The Stop has to go in before the
  // queue closes, since a closed queue drops what is sent to it.
  close_tab(page, page.tabs[0].id);
  EXPECT_EQ(input->take(), ShellInput(shell_input::Bytes{"ls\r"}));
  EXPECT_EQ(input->take(), ShellInput(shell_input::Stop{}));
  EXPECT_FALSE(input->take());
  EXPECT_TRUE(input->is_closed());
}

TEST_F(Tabs, TheCurrentTabStaysCurrentWhenTabsBeforeItCloseOrMove) {
  // Each open uses two ids, the odd one for the pane and the even one for the tab.
  for (int i = 0; i < 4; ++i) {
    open();
  }
  // Tabs of ids 2, 4, 6, 8; the third is current.
  select_tab(page, 2);
  close_tab(page, 2);
  EXPECT_EQ(current_tab().id, 6u);
  EXPECT_EQ(page.active, 1u);
  // An id that no tab has changes nothing.
  close_tab(page, 99);
  EXPECT_EQ(page.tabs.size(), 3u);
  // The current tab, the last, closed: the one before becomes current.
  select_tab(page, 2);
  close_tab(page, 8);
  EXPECT_EQ(current_tab().id, 6u);

  open();
  open();
  // 4, 6, 10, 12: dragging the first beyond the end puts it last and makes it current.
  move_tab(page, 0, 9);
  std::vector<std::uint64_t> ids;
  for (const TerminalTab& tab : page.tabs) {
    ids.push_back(tab.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 10, 12, 4}));
  EXPECT_EQ(page.active, 3u);

  next_tab(page);
  EXPECT_EQ(page.active, 0u);
  previous_tab(page);
  EXPECT_EQ(page.active, 3u);
  previous_tab(page);
  EXPECT_EQ(page.active, 2u);
  // A position past the end selects the last tab; ignoring it would have left 2.
  select_tab(page, 7);
  EXPECT_EQ(page.active, 3u);
}

TEST_F(Tabs, PaneActionsFocusSplitFillAndCloseThePaneThatAskedAndStaleOnesDoNothing) {
  open();
  handle_pane_action(page, state, cell, 1, PaneAction::ToggleFill);
  EXPECT_FALSE(page.tabs[0].zoomed) << "a single pane fills its tab already";
  handle_pane_action(page, state, cell, 1, PaneAction::SplitDown);
  EXPECT_EQ(page.tabs[0].tree,
            PaneTree::split(SplitDirection::Down, 0.5f, PaneTree::leaf(1), PaneTree::leaf(3)));
  // Pane 3 is current here, yet the split is made on pane 1, the one that asked.
  handle_pane_action(page, state, cell, 1, PaneAction::SplitRight);
  EXPECT_EQ(page.tabs[0].current, 4u);
  handle_pane_action(page, state, cell, 3, PaneAction::ToggleFill);
  EXPECT_TRUE(page.tabs[0].zoomed);
  EXPECT_EQ(page.tabs[0].current, 3u);
  // The count is set to 5 outright, although the splits before had left it at 30.
  EXPECT_EQ(page.focus_frames, 5);
  handle_pane_action(page, state, cell, 3, PaneAction::ToggleFill);
  EXPECT_FALSE(page.tabs[0].zoomed);
  page.focus_frames = 0;
  handle_pane_action(page, state, cell, 4, PaneAction::Focus);
  EXPECT_EQ(page.tabs[0].current, 4u);
  EXPECT_EQ(page.focus_frames, 5);
  handle_pane_action(page, state, cell, 4, PaneAction::CloseAndStop);
  EXPECT_EQ(page.tabs[0].panes.size(), 2u);
  EXPECT_EQ(page.focus_frames, 30);

  page.focus_frames = 0;
  // Pane 4 was closed just above. Its late actions must neither start a shell, change the panes
  // nor ask for the keyboard.
  for (const PaneAction action :
       {PaneAction::SplitRight, PaneAction::Focus, PaneAction::CloseAndStop, PaneAction::NewShell,
        PaneAction::ToggleFill}) {
    handle_pane_action(page, state, cell, 4, action);
  }
  EXPECT_EQ(page.tabs[0].panes.size(), 2u);
  EXPECT_EQ(page.focus_frames, 0);
  EXPECT_EQ(started.size(), 3u);
}

TEST_F(Tabs, FocusMovesToTheNeighbourInThisFramesLayout) {
  open();
  split(SplitDirection::Right);
  split(SplitDirection::Down);
  // 1 | (3 over 4), current 4.
  const PaneLayout layout = layout_pane_tree(page.tabs[0].tree, {0, 0, 800, 600});
  page.focus_frames = 0;
  // Pane 4 has nothing to its right, so the current pane stays and no focus is asked for.
  focus_pane(page, layout.panes, PaneDirection::Right);
  EXPECT_EQ(page.tabs[0].current, 4u);
  EXPECT_EQ(page.focus_frames, 0);
  focus_pane(page, layout.panes, PaneDirection::Up);
  EXPECT_EQ(page.tabs[0].current, 3u);
  focus_pane(page, layout.panes, PaneDirection::Left);
  EXPECT_EQ(page.tabs[0].current, 1u);
  EXPECT_EQ(page.focus_frames, 5);
}

TEST_F(Tabs, ANewShellKeepsThePaneAndItsScreenAndScrollsItAwayOnlyForWindows) {
  proto::Device windows;
  windows.id = other;
  windows.info.os = "windows";
  proto::Device linux;
  linux.id = build;
  linux.info.os = "linux";
  state.session.devices = SharedList<proto::Device>({windows, linux});
  const crypto::EndpointId unknown = mesh::DeviceKey::generate()->id();
  struct Case {
    const char* name;
    crypto::EndpointId machine;
    bool marker_on_screen;
  };
  const Case cases[] = {
      {"linux", build, true},
      {"windows", other, false},
      {"not in the list", unknown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh page for each case starts its ids at 1 again, which is the pane id passed to the
    // action below.
    TerminalsPage shells;
    shells.start_shell = page.start_shell;
    started.clear();
    open_terminal_tab(shells, "m", c.machine, "admin");
    started[0].terminal->feed_output("$ ls\r\nfile\r\n$ ");
    handle_pane_action(shells, state, cell, 1, PaneAction::NewShell);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].machine, c.machine);
    EXPECT_EQ(started[1].account, "admin");
    EXPECT_TRUE(started[0].input->is_closed()) << "the old session ends";
    TerminalPane& pane = shells.tabs[0].panes[0];
    EXPECT_EQ(pane.id, 1u);
    EXPECT_EQ(pane.terminal.handle().shared, started[1].terminal);
    EXPECT_EQ(shells.focus_frames, 5);
    // The old screen is carried over to the new session's terminal with a marker line after it.
    // Only visible rows are searched, so for a Windows machine the marker must be out of view,
    // while an unknown machine is treated like Linux.
    bool marker = false;
    started[1].terminal->with_screen([&](TerminalScreen& screen) {
      for (const VisibleRowText& row : screen.visible_rows_text(0, screen.cols())) {
        marker = marker || row.text == "--- new shell ---";
      }
    });
    EXPECT_EQ(marker, c.marker_on_screen);
  }
}

TEST_F(Tabs, TheStatusIsTheSessionsAndBytesForAnEndedSessionAreDropped) {
  open();
  const TerminalPane& pane = page.tabs[0].panes[0];
  EXPECT_EQ(read_shell_status(pane), ShellStatus{shell_status::Starting{}});
  started[0].terminal->set_status(shell_status::Ended{3});
  EXPECT_EQ(read_shell_status(pane), ShellStatus{shell_status::Ended{3}});
  started[0].input->close();
  // The queue is closed as when a session has ended, so the text is dropped and take() finds
  // nothing.
  send_to_shell(pane, "late");
  EXPECT_FALSE(started[0].input->take());
}

} // namespace
} // namespace quorvel::desktop
