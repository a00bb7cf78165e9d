/*
 * Checks how key presses travel through a frame of the Terminals page: to a shortcut, to the shell
 * of the current pane, to all running panes of a tab that broadcasts, or to a dialog. The fixture
 * rebuilds that frame with a plain text field and a bare focusable item in place of the real
 * header and pane, and records what each step returned. No shell runs; tests set the statuses by
 * hand, feed output into the screen and read the bytes queued for the shell. Input added before a
 * frame is used up by that frame, and settle() must come first so that the pane holds the
 * keyboard.
 */
#include "quorvel/desktop/terminals/terminal_keys.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/kit/keyboard_events.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/pane/terminal_pane.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"
#include "quorvel/desktop/terminals/terminals_page.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// A Ctrl press sets both ctrl and command in these events.
constexpr KeyModifiers CTRL{.ctrl = true, .command = true};
constexpr KeyModifiers CTRL_SHIFT{.ctrl = true, .shift = true, .command = true};
constexpr KeyModifiers SHIFT{.shift = true};

input_event::Key press(TerminalKey key, KeyModifiers modifiers = {}) {
  return {key, modifiers, true};
}

// The two ends that the page hands over when it wants a shell. Storing them is all that happens
// here.
struct StartedShell {
  std::shared_ptr<TerminalShared> terminal;
  std::shared_ptr<ShellInputQueue> input;
};

// The page's frame as far as its keyboard goes: the shortcuts gathered first, a text field of
// the page's header, the current pane's widget, then typing, the focus and the shortcuts' actions.
struct TerminalKeys : ::testing::Test {
  testing::HeadlessUi ui{{1200, 800}};
  base::testing::TempFolder settings;
  boost::asio::io_context runtime;
  AppState state{.here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  TerminalsPage page;
  CellMetrics cell{.cell_width = 7, .cell_height = 10};
  TerminalFontWriter font_writer;
  std::vector<StartedShell> started;
  const crypto::EndpointId build = mesh::DeviceKey::generate()->id();

  // Of the last frame.
  std::vector<TerminalsAction> gathered;
  std::optional<PaneAction> asked;
  TerminalsActionsLeft left;
  ImGuiID pane_widget = 0;
  ImGuiID field_widget = 0;
  ImGuiID focus_after = 0;
  // The field asks for the keyboard in every frame while this holds.
  bool field_grabs = false;
  bool modal_open = false;
  std::array<char, 64> field_text{};

  // The page calls start_shell as soon as a pane opens, so it is set before any test body runs.
  // Work posted to the runtime waits until a test runs it, and settings go to a temporary folder.
  TerminalKeys() {
    state.runtime = runtime.get_executor();
    state.folders.settings = settings.path();
    page.start_shell = [this](const crypto::EndpointId&, const std::optional<std::string>&,
                              std::shared_ptr<TerminalShared> terminal,
                              std::shared_ptr<ShellInputQueue> input) {
      started.push_back({std::move(terminal), std::move(input)});
    };
  }

  void open_tab() { open_terminal_tab(page, "build", build, std::nullopt); }
  void split() { split_current_pane(page, state, cell, SplitDirection::Right, std::nullopt); }
  TerminalTab& tab() { return page.tabs.at(page.active); }
  TerminalPane& pane_at(std::size_t index) { return tab().panes.at(index); }
  // The page marks the current pane by id, while the tests address panes by their place in the
  // list.
  std::size_t current_index() {
    for (std::size_t i = 0; i < tab().panes.size(); ++i) {
      if (tab().panes[i].id == tab().current) {
        return i;
      }
    }
    return 0;
  }
  TerminalPane& current() { return pane_at(current_index()); }
  void set_status(TerminalPane& pane, ShellStatus status) {
    pane.terminal.handle().shared->set_status(std::move(status));
  }
  // What the pane's shell received since the last look.
  std::string sent(TerminalPane& pane) {
    std::string bytes;
    while (std::optional<ShellInput> input = pane.terminal.handle().input->take()) {
      if (const auto* data = std::get_if<shell_input::Bytes>(&*input)) {
        bytes += data->bytes;
      }
    }
    return bytes;
  }

  void frame() {
    ui.frame([&] {
      // Comes before the field and the pane, since it takes the shortcuts out of the input that
      // they would otherwise see.
      gathered = gather_terminal_shortcuts(page);
      if (field_grabs) {
        // Applies to the next item, so nothing may come between this and the text field.
        ImGui::SetKeyboardFocusHere();
      }
      ImGui::InputText("##rename", field_text.data(), field_text.size());
      // Refers to the item added last and must directly follow the field.
      field_widget = ImGui::GetItemID();
      pane_widget = draw_pane();
      asked = deliver_terminal_typing(page, pane_widget);
      hand_back_terminal_focus(page, pane_widget);
      // Comes after the typing: a tab switch carried out earlier would send the text of this frame
      // to the newly chosen pane.
      left = carry_out_terminals_actions(page, state, cell, {}, gathered, font_writer);
      if (modal_open) {
        ImGui::OpenPopup("dialog");
      }
      // Still drawn in the frame where modal_open turns false, because a popup can be closed just
      // from inside its own Begin and End.
      if (ImGui::BeginPopupModal("dialog", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
        ImGui::TextUnformatted("a question");
        if (!modal_open) {
          ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
      }
      focus_after = kit::keyboard_focus();
    });
  }

  // The current pane's widget: a focusable item with the pane's id.
  ImGuiID draw_pane() {
    if (page.tabs.empty()) {
      return 0;
    }
    // The id is made from the pane's own id, so another current pane means another widget, and
    // focus has to be handed to it anew. It depends on the ID stack and is therefore taken before
    // PopID.
    ImGui::PushID(PANE_WIDGET_ID);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = window->GetID(static_cast<int>(tab().current));
    ImGui::PopID();
    const ImVec2 at = window->DC.CursorPos;
    // 560 by 240 points is 80 columns by 24 rows of the 7 by 10 cell.
    const ImRect bounds(at, ImVec2(at.x + 560, at.y + 240));
    ImGui::ItemSize(bounds);
    ImGui::ItemAdd(bounds, id);
    return id;
  }

  // A tab whose current pane holds the keyboard.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      frame();
    }
    // A failed ASSERT here ends settle() but not the test that called it.
    ASSERT_EQ(focus_after, pane_widget);
  }
};

TEST_F(TerminalKeys, ABroadcastReachesTheRunningPanesOnlyAndEnterRestartsOnlyTheCurrentPane) {
  open_tab();
  split();
  split();
  ASSERT_EQ(tab().panes.size(), 3u);
  tab().broadcast = true;
  // Picks a pane that is not the current one, so that the current pane is running in the first
  // round.
  const std::size_t ended = current_index() == 0 ? 1 : 0;
  for (std::size_t i = 0; i < 3; ++i) {
    set_status(pane_at(i), i == ended ? ShellStatus{shell_status::Ended{0}}
                                      : ShellStatus{shell_status::Running{}});
  }
  settle();
  ui.add_input(input_event::Text{"l"});
  ui.add_input(press(TerminalKey::Enter));
  frame();
  EXPECT_FALSE(asked) << "the current pane runs: nothing restarts";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent(pane_at(i)), i == ended ? "" : "l\r") << "pane " << i;
  }

  // Now the current pane is the one that ended: Enter restarts it and is typed into the others.
  set_status(current(), shell_status::Ended{0});
  set_status(pane_at(ended), shell_status::Running{});
  ui.add_input(press(TerminalKey::Enter));
  frame();
  EXPECT_EQ(asked, PaneAction::NewShell);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent(pane_at(i)), i == current_index() ? "" : "\r") << "pane " << i;
  }

  // Enter with a modifier restarts nothing.
  ui.add_input(press(TerminalKey::Enter, SHIFT));
  frame();
  EXPECT_FALSE(asked);
}

TEST_F(TerminalKeys, CopyTakesTheSelectionToTheClipboardAndWithoutOneCtrlCInterrupts) {
  open_tab();
  set_status(current(), shell_status::Running{});
  settle();
  // ImGui's clipboard calls act on the current context, so this UI's own is selected first.
  ImGui::SetCurrentContext(ui.context());
  ImGui::SetClipboardText("before");

  ui.add_input(press(TerminalKey::C, CTRL_SHIFT));
  frame();
  EXPECT_EQ(sent(current()), "") << "Ctrl+Shift+C without a selection sends nothing";
  EXPECT_STREQ(ImGui::GetClipboardText(), "before");

  // The range and its text are both set by hand. Both ends count: columns 0 to 4 are the five
  // letters of "hello".
  current().view.selection = Selection{{0, 0}, {0, 4}};
  current().view.selection_text = "hello";
  ui.add_input(press(TerminalKey::C, CTRL_SHIFT));
  frame();
  EXPECT_STREQ(ImGui::GetClipboardText(), "hello");
  EXPECT_FALSE(current().view.selection);
  EXPECT_EQ(sent(current()), "");

  // A selection still being dragged is not copied: Ctrl+C interrupts.
  current().view.selection = Selection{{0, 0}, {0, 2}};
  current().view.selection_text = "abc";
  current().view.dragging = true;
  // Ctrl+C arrives as a Copy event and not as a key; without a finished selection it becomes the
  // interrupt byte 0x03.
  ui.add_input(input_event::Copy{});
  frame();
  EXPECT_EQ(sent(current()), "\x03");
  EXPECT_STREQ(ImGui::GetClipboardText(), "hello");

  current().view.dragging = false;
  current().view.selection = Selection{{0, 0}, {0, 2}};
  current().view.selection_text = "abc";
  ui.add_input(input_event::Copy{});
  frame();
  EXPECT_EQ(sent(current()), "") << "Ctrl+C with a selection copies";
  EXPECT_STREQ(ImGui::GetClipboardText(), "abc");
}

TEST_F(TerminalKeys, TypingIntoAScrolledBackPaneBringsItsViewToTheLiveScreen) {
  open_tab();
  set_status(current(), shell_status::Running{});
  std::string lines;
  // Enough lines to push some off the screen, or there would be no history to scroll back into.
  for (int i = 0; i < 60; ++i) {
    lines += "line\r\n";
  }
  current().terminal.handle().shared->feed_output(lines);
  current().terminal.handle().shared->with_screen(
      [](TerminalScreen& screen) { screen.set_scrollback_offset(10); });
  settle();
  // A negative row lies in the scrollback, above the live screen.
  current().view.selection = Selection{{-3, 0}, {-3, 3}};
  current().view.selection_text = "line";
  // A pointer move alone sends nothing and leaves the view where it is.
  ui.add_input(input_event::PointerMove{30, 30});
  frame();
  EXPECT_EQ(current().terminal.handle().shared->with_screen(
                [](TerminalScreen& screen) { return screen.scrollback_offset(); }),
            10u);
  ui.add_input(input_event::Text{"q"});
  frame();
  EXPECT_EQ(sent(current()), "q");
  EXPECT_EQ(current().terminal.handle().shared->with_screen(
                [](TerminalScreen& screen) { return screen.scrollback_offset(); }),
            0u);
  EXPECT_FALSE(current().view.selection);
}

TEST_F(TerminalKeys, TheShellsModesShapeItsBytesAndTheKeysReachNoOtherWidget) {
  open_tab();
  set_status(current(), shell_status::Running{});
  // Application cursor keys and bracketed paste.
  current().terminal.handle().shared->feed_output("\x1b[?1h\x1b[?2004h");
  settle();
  ui.add_input(press(TerminalKey::ArrowUp));
  ui.add_input(input_event::Paste{"a\r\nb"});
  ui.add_input(input_event::Text{"z"});
  frame();
  EXPECT_EQ(sent(current()), "\x1bOA\x1b[200~a\rb\x1b[201~z");
  // An arrow key could also move ImGui's own focus; the pane must keep it.
  EXPECT_EQ(focus_after, pane_widget);
}

TEST_F(TerminalKeys, ShortcutsAreTakenOutOfTheTypingAndAutoRepeatedCtrlTabMovesEachTime) {
  for (int i = 0; i < 4; ++i) {
    open_tab();
  }
  for (TerminalTab& each : page.tabs) {
    set_status(each.panes[0], shell_status::Running{});
  }
  select_tab(page, 0);
  settle();
  // Holding Ctrl+Tab: the first press and two repeats in one frame, one more in the next.
  ui.add_input(press(TerminalKey::Tab, CTRL));
  ui.add_input(input_event::Text{"x"});
  ui.add_input(press(TerminalKey::Tab, CTRL));
  ui.add_input(press(TerminalKey::Tab, CTRL));
  frame();
  EXPECT_EQ(page.active, 3u);
  EXPECT_EQ(sent(page.tabs[0].panes[0]), "x") << "typed before the switch, into the pane then";
  ui.add_input(press(TerminalKey::Tab, CTRL));
  frame();
  // From the last of the four tabs the next one is the first again.
  EXPECT_EQ(page.active, 0u);
  EXPECT_EQ(sent(page.tabs[3].panes[0]), "") << "the shortcut never reaches the shell";
}

TEST_F(TerminalKeys, ShiftPageUpScrollsUnlessAFullScreenProgramShows) {
  open_tab();
  set_status(current(), shell_status::Running{});
  settle();
  ui.add_input(press(TerminalKey::PageUp, SHIFT));
  frame();
  ASSERT_EQ(left.for_current_pane.size(), 1u);
  // The page does not scroll by itself: it leaves the action for whoever draws the current pane.
  EXPECT_EQ(left.for_current_pane[0], TerminalsAction{terminals_action::ScrollOutput{1}});
  EXPECT_EQ(sent(current()), "");

  // Switches to the alternate screen, as full-screen programs do. The key then goes to the shell
  // as ESC [5;2~, where 5 is Page Up and 2 stands for Shift.
  current().terminal.handle().shared->feed_output("\x1b[?1049h");
  ui.add_input(press(TerminalKey::PageUp, SHIFT));
  frame();
  EXPECT_TRUE(gathered.empty());
  EXPECT_EQ(sent(current()), "\x1b[5;2~") << "vim gets the key";
}

TEST_F(TerminalKeys, NoShortcutIsTakenNorTheFocusTakenBackWhileADialogIsOpen) {
  open_tab();
  open_tab();
  select_tab(page, 0);
  settle();
  modal_open = true;
  // One frame opens the dialog and another lets it take the keyboard. Shortcuts are gathered
  // before the dialog is drawn, so they depend on what earlier frames left open.
  frame();
  frame();
  // Asks for the focus while the dialog is open: the request must be dropped to 0, not kept until
  // the dialog closes.
  page.focus_frames = 30;
  ui.add_input(press(TerminalKey::Tab, CTRL));
  frame();
  EXPECT_TRUE(gathered.empty());
  EXPECT_EQ(page.active, 0u) << "Ctrl+Tab does not switch tabs under a dialog";
  EXPECT_EQ(page.focus_frames, 0);
  EXPECT_NE(focus_after, pane_widget);

  modal_open = false;
  frame();
  frame();
  ui.add_input(press(TerminalKey::Tab, CTRL));
  frame();
  EXPECT_EQ(page.active, 1u);
}

TEST_F(TerminalKeys, AWidgetThatTakesTheKeyboardLosesItToThePaneForThirtyFramesThenKeepsIt) {
  open_tab();
  ASSERT_EQ(page.focus_frames, 30);
  field_grabs = true;
  int frames_taken_back = 0;
  // Runs ten frames longer than the countdown, so that the end shows who keeps the keyboard once
  // it is over.
  for (int i = 0; i < 40; ++i) {
    const std::uint8_t before = page.focus_frames;
    frame();
    if (page.focus_frames < before) {
      ++frames_taken_back;
    }
    if (i == 10) {
      EXPECT_EQ(focus_after, pane_widget) << "taken back from the field";
    }
  }
  EXPECT_EQ(frames_taken_back, 30);
  EXPECT_EQ(page.focus_frames, 0);
  EXPECT_EQ(focus_after, field_widget) << "after the thirty frames the field keeps it";

  // Once the pane holds the keyboard, the frames left are dropped.
  field_grabs = false;
  // Two frames of plain counting would leave 3; reaching 0 shows that the rest was dropped.
  page.focus_frames = 5;
  frame();
  frame();
  EXPECT_EQ(focus_after, pane_widget);
  EXPECT_EQ(page.focus_frames, 0);
}

TEST_F(TerminalKeys, TheActionsReachTheTabsTheChooserTheClipboardAndTheFontFile) {
  open_tab();
  set_status(current(), shell_status::Running{});
  page.font_size = 27.5f;
  settle();
  ui.add_input(press(TerminalKey::Equals, CTRL));
  frame();
  EXPECT_EQ(page.font_size, 28.0f);
  // Already at the upper limit, so the size stays 28.
  ui.add_input(press(TerminalKey::Equals, CTRL));
  frame();
  // The file is written here, when the posted work runs, and not during the frames.
  runtime.run();
  EXPECT_EQ(base::testing::read_text(settings.path() / "terminals.toml"), "font_size = 28.0\n");
  EXPECT_EQ(sent(current()), "") << "the text size keys are the page's";

  // Left over from an earlier use of the chooser; opening it again must clear the filter and start
  // at the first entry.
  page.chooser.filter = "web";
  ui.add_input(press(TerminalKey::T, CTRL_SHIFT));
  frame();
  EXPECT_TRUE(left.open_terminal_popup);
  EXPECT_EQ(page.chooser.filter, "");
  EXPECT_EQ(page.chooser.selected, 0u);
  EXPECT_TRUE(page.chooser.focus);

  ui.add_input(press(TerminalKey::D, CTRL_SHIFT));
  frame();
  EXPECT_EQ(tab().panes.size(), 2u);

  // Ctrl+Shift+V asks the window for the clipboard; its text is typed in a later frame.
  ImGui::SetCurrentContext(ui.context());
  ImGui::SetClipboardText("ls\n");
  // The split made the new pane current. It needs its own running status and the keyboard before
  // anything can be typed into it.
  set_status(current(), shell_status::Running{});
  settle();
  ui.add_input(press(TerminalKey::V, CTRL_SHIFT));
  frame();
  EXPECT_EQ(sent(current()), "");
  frame();
  // The newline is sent as CR, and without bracketed paste mode there are no markers around the
  // text.
  EXPECT_EQ(sent(current()), "ls\r");

  ui.add_input(press(TerminalKey::F, CTRL_SHIFT));
  frame();
  ASSERT_EQ(left.for_current_pane.size(), 1u);
  EXPECT_EQ(left.for_current_pane[0], TerminalsAction{terminals_action::FindInOutput{}});

  ui.add_input(press(TerminalKey::W, CTRL_SHIFT));
  frame();
  // Closes just the current pane; the tab stays with the other one.
  EXPECT_EQ(tab().panes.size(), 1u);
}

} // namespace
} // namespace quorvel::desktop
