/*
 * Checks which key presses the Terminals page keeps for itself and which it leaves to the shell.
 * One table pairs a key, its modifiers and two facts about the tab with the answer expected from
 * terminal_key_action, where an empty action means that the shell gets the key. A single loop runs
 * the table, with no window, page or shell behind it. A changed shortcut needs its row changed
 * here, and the near misses beside it show which extra modifiers are tolerated.
 */
#include "quorvel/desktop/terminals/terminal_shortcuts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::desktop {
namespace {

constexpr KeyModifiers NONE{};
// The sets with Ctrl switch on command too, so the rows hold whichever of the two flags the lookup
// reads. A press that carries just one of them is not tried.
constexpr KeyModifiers CTRL{.ctrl = true, .command = true};
constexpr KeyModifiers CTRL_SHIFT{.ctrl = true, .shift = true, .command = true};
constexpr KeyModifiers CTRL_ALT{.alt = true, .ctrl = true, .command = true};
constexpr KeyModifiers CTRL_ALT_SHIFT{.alt = true, .ctrl = true, .shift = true, .command = true};
constexpr KeyModifiers SHIFT{.shift = true};
constexpr KeyModifiers ALT{.alt = true};
constexpr KeyModifiers ALT_SHIFT{.alt = true, .shift = true};

struct KeyCase {
  std::string name;
  TerminalKey key;
  KeyModifiers modifiers;
  // Decides the answer for Alt with an arrow: Alt+Left moves the focus when there are several
  // panes and goes to the shell when there is one.
  bool several_panes;
  // True while a full-screen program has the terminal. Shift+PageUp then goes to the program,
  // while Shift+Insert and Ctrl+0 keep their actions.
  bool alternate_screen;
  std::optional<TerminalsAction> action;
};

TEST(TerminalKeyAction, EachKeyGivesItsActionOrGoesToTheShell) {
  using enum TerminalKey;
  namespace a = terminals_action;
  // Extra modifiers are judged key by key. Alt is ignored with Ctrl+Shift+T and Ctrl+Tab, but
  // Ctrl+Alt+Equals goes to the shell. Shift is ignored with Ctrl+Equals, but not with Ctrl+Minus
  // or Ctrl+0. Scroll amounts are positive for PageUp and Home and negative for PageDown and End.
  const KeyCase cases[] = {
      {"Ctrl+Shift+T", T, CTRL_SHIFT, false, false, a::OpenTerminal{}},
      {"Alt is not looked at with Ctrl+Shift", T, CTRL_ALT_SHIFT, false, false, a::OpenTerminal{}},
      {"Ctrl+T is the shell's", T, CTRL, false, false, std::nullopt},
      {"Ctrl+Shift+W", W, CTRL_SHIFT, false, false, a::ClosePane{}},
      {"Ctrl+W is the shell's", W, CTRL, false, false, std::nullopt},
      {"Ctrl+Shift+D", D, CTRL_SHIFT, false, false, a::SplitPane{SplitDirection::Right}},
      {"Ctrl+Shift+E", E, CTRL_SHIFT, false, false, a::SplitPane{SplitDirection::Down}},
      {"Ctrl+Shift+Enter", Enter, CTRL_SHIFT, false, false, a::ToggleFill{}},
      {"Ctrl+Shift+F", F, CTRL_SHIFT, false, false, a::FindInOutput{}},
      {"Ctrl+Shift+V", V, CTRL_SHIFT, false, false, a::Paste{}},
      {"Ctrl+V is the shell's", V, CTRL, false, false, std::nullopt},
      {"Ctrl+Shift+C is the shell's copy", C, CTRL_SHIFT, false, false, std::nullopt},
      {"Shift+Insert", Insert, SHIFT, false, false, a::Paste{}},
      {"Shift+Insert in a full-screen program", Insert, SHIFT, false, true, a::Paste{}},
      {"Alt+Shift+Insert", Insert, ALT_SHIFT, false, false, std::nullopt},
      {"Ctrl+Shift+Insert", Insert, CTRL_SHIFT, false, false, std::nullopt},
      {"Ctrl+Tab", Tab, CTRL, false, false, a::NextTab{}},
      {"Ctrl+Alt+Tab", Tab, CTRL_ALT, false, false, a::NextTab{}},
      {"Ctrl+Shift+Tab", Tab, CTRL_SHIFT, false, false, a::PreviousTab{}},
      {"Ctrl+Alt+Shift+Tab", Tab, CTRL_ALT_SHIFT, false, false, a::PreviousTab{}},
      {"Tab is the shell's", Tab, NONE, true, false, std::nullopt},
      {"Alt+Left", ArrowLeft, ALT, true, false, a::FocusPane{PaneDirection::Left}},
      {"Alt+Right", ArrowRight, ALT, true, false, a::FocusPane{PaneDirection::Right}},
      {"Alt+Up", ArrowUp, ALT, true, false, a::FocusPane{PaneDirection::Up}},
      {"Alt+Down", ArrowDown, ALT, true, false, a::FocusPane{PaneDirection::Down}},
      {"Alt+Left with one pane", ArrowLeft, ALT, false, false, std::nullopt},
      {"Alt+Shift+Left", ArrowLeft, ALT_SHIFT, true, false, std::nullopt},
      {"Ctrl+Alt+Left", ArrowLeft, CTRL_ALT, true, false, std::nullopt},
      {"Ctrl+Equals", Equals, CTRL, false, false, a::FontSize{1}},
      {"Ctrl+Plus", Plus, CTRL, false, false, a::FontSize{1}},
      {"Ctrl+Shift+Equals", Equals, CTRL_SHIFT, false, false, a::FontSize{1}},
      {"Ctrl+Alt+Equals", Equals, CTRL_ALT, false, false, std::nullopt},
      {"Ctrl+Minus", Minus, CTRL, false, false, a::FontSize{-1}},
      {"Ctrl+Shift+Minus", Minus, CTRL_SHIFT, false, false, std::nullopt},
      {"Ctrl+0", Num0, CTRL, false, false, a::FontSize{0}},
      {"Ctrl+Shift+0", Num0, CTRL_SHIFT, false, false, std::nullopt},
      {"Ctrl+0 in a full-screen program", Num0, CTRL, false, true, a::FontSize{0}},
      {"Shift+PageUp", PageUp, SHIFT, false, false, a::ScrollOutput{1}},
      {"Shift+PageDown", PageDown, SHIFT, false, false, a::ScrollOutput{-1}},
      {"Shift+Home", Home, SHIFT, false, false, a::ScrollOutput{2147483647}},
      {"Shift+End", End, SHIFT, false, false, a::ScrollOutput{-2147483647}},
      {"Shift+PageUp in a full-screen program", PageUp, SHIFT, false, true, std::nullopt},
      {"Alt+Shift+PageUp", PageUp, ALT_SHIFT, false, false, std::nullopt},
      {"Ctrl+Shift+PageUp", PageUp, CTRL_SHIFT, false, false, std::nullopt},
      {"PageUp is the shell's", PageUp, NONE, false, false, std::nullopt},
      {"a letter is the shell's", A, NONE, true, false, std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the wrong rows, each by
  // its name.
  for (const KeyCase& c : cases) {
    EXPECT_EQ(terminal_key_action(c.key, c.modifiers, c.several_panes, c.alternate_screen),
              c.action)
        << c.name;
  }
}

} // namespace
} // namespace quorvel::desktop
