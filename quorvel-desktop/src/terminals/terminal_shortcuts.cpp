#include "quorvel/desktop/terminals/terminal_shortcuts.h"

namespace quorvel::desktop {

namespace {

// Ctrl and Shift held, Alt whatever it is.
std::optional<TerminalsAction> ctrl_shift_action(TerminalKey key) {
  using enum TerminalKey;
  if (key == T) {
    return terminals_action::OpenTerminal{};
  }
  if (key == W) {
    return terminals_action::ClosePane{};
  }
  if (key == D) {
    return terminals_action::SplitPane{SplitDirection::Right};
  }
  if (key == E) {
    return terminals_action::SplitPane{SplitDirection::Down};
  }
  if (key == Enter) {
    return terminals_action::ToggleFill{};
  }
  if (key == F) {
    return terminals_action::FindInOutput{};
  }
  if (key == V) {
    return terminals_action::Paste{};
  }
  if (key == Tab) {
    return terminals_action::PreviousTab{};
  }
  return std::nullopt;
}

// The text size keys with the platform's command modifier.
std::optional<TerminalsAction> command_action(TerminalKey key, KeyModifiers modifiers) {
  if (!modifiers.command || modifiers.alt) {
    return std::nullopt;
  }
  if (key == TerminalKey::Plus || key == TerminalKey::Equals) {
    return terminals_action::FontSize{1};
  }
  if (modifiers.shift) {
    return std::nullopt;
  }
  if (key == TerminalKey::Minus) {
    return terminals_action::FontSize{-1};
  }
  if (key == TerminalKey::Num0) {
    return terminals_action::FontSize{0};
  }
  return std::nullopt;
}

std::optional<PaneDirection> arrow_direction(TerminalKey key) {
  if (key == TerminalKey::ArrowLeft) {
    return PaneDirection::Left;
  }
  if (key == TerminalKey::ArrowRight) {
    return PaneDirection::Right;
  }
  if (key == TerminalKey::ArrowUp) {
    return PaneDirection::Up;
  }
  if (key == TerminalKey::ArrowDown) {
    return PaneDirection::Down;
  }
  return std::nullopt;
}

std::optional<std::int32_t> scroll_pages(TerminalKey key) {
  if (key == TerminalKey::PageUp) {
    return 1;
  }
  if (key == TerminalKey::PageDown) {
    return -1;
  }
  if (key == TerminalKey::Home) {
    return SCROLL_TO_START;
  }
  if (key == TerminalKey::End) {
    return SCROLL_TO_END;
  }
  return std::nullopt;
}

} // namespace

std::optional<TerminalsAction> terminal_key_action(TerminalKey key, KeyModifiers modifiers,
                                                   bool several_panes, bool alternate_screen) {
  if (modifiers.ctrl) {
    if (modifiers.shift) {
      if (std::optional<TerminalsAction> action = ctrl_shift_action(key)) {
        return action;
      }
    } else if (key == TerminalKey::Tab) {
      return terminals_action::NextTab{};
    }
    return command_action(key, modifiers);
  }
  if (key == TerminalKey::Insert && modifiers.shift && !modifiers.alt) {
    return terminals_action::Paste{};
  }
  if (modifiers.alt && !modifiers.shift && several_panes) {
    if (std::optional<PaneDirection> direction = arrow_direction(key)) {
      return terminals_action::FocusPane{*direction};
    }
  }
  if (std::optional<TerminalsAction> action = command_action(key, modifiers)) {
    return action;
  }
  if (modifiers.shift && !modifiers.alt && !alternate_screen) {
    if (std::optional<std::int32_t> pages = scroll_pages(key)) {
      return terminals_action::ScrollOutput{*pages};
    }
  }
  return std::nullopt;
}

} // namespace quorvel::desktop
