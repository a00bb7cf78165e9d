#pragma once
// The Terminals page's own keys: which key press is an action on its tabs and panes instead of
// typing for the shell.

#include "quorvel/desktop/input/input_event.h"
#include "quorvel/desktop/terminals/pane_tree.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace quorvel::desktop {

namespace terminals_action {
struct OpenTerminal {
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
struct ClosePane {
  friend bool operator==(const ClosePane&, const ClosePane&) = default;
};
struct SplitPane {
  SplitDirection direction = SplitDirection::Right;
  friend bool operator==(const SplitPane&, const SplitPane&) = default;
};
struct ToggleFill {
  friend bool operator==(const ToggleFill&, const ToggleFill&) = default;
};
struct FindInOutput {
  friend bool operator==(const FindInOutput&, const FindInOutput&) = default;
};
struct Paste {
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct NextTab {
  friend bool operator==(const NextTab&, const NextTab&) = default;
};
struct PreviousTab {
  friend bool operator==(const PreviousTab&, const PreviousTab&) = default;
};
struct FocusPane {
  PaneDirection direction = PaneDirection::Left;
  friend bool operator==(const FocusPane&, const FocusPane&) = default;
};
// 1 larger, -1 smaller, 0 back to the default.
struct FontSize {
  std::int8_t step = 0;
  friend bool operator==(const FontSize&, const FontSize&) = default;
};
// Pages back into the scrollback (negative: towards the live screen).
struct ScrollOutput {
  std::int32_t pages = 0;
  friend bool operator==(const ScrollOutput&, const ScrollOutput&) = default;
};
} // namespace terminals_action

using TerminalsAction =
    std::variant<terminals_action::OpenTerminal, terminals_action::ClosePane,
                 terminals_action::SplitPane, terminals_action::ToggleFill,
                 terminals_action::FindInOutput, terminals_action::Paste, terminals_action::NextTab,
                 terminals_action::PreviousTab, terminals_action::FocusPane,
                 terminals_action::FontSize, terminals_action::ScrollOutput>;

// Scrolled this far, the view goes to the start of the scrollback or back to the live screen.
inline constexpr std::int32_t SCROLL_TO_START = 2147483647;
inline constexpr std::int32_t SCROLL_TO_END = -2147483647;

// The page's action for one key press, or none when the key is the shell's. `several_panes`:
// the current tab has two or more panes; `alternate_screen`: the current pane shows a
// full-screen program (which gets Shift with the paging keys itself).
std::optional<TerminalsAction> terminal_key_action(TerminalKey key, KeyModifiers modifiers,
                                                   bool several_panes, bool alternate_screen);

} // namespace quorvel::desktop
