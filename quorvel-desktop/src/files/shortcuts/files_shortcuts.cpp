#include "quorvel/desktop/files/shortcuts/files_shortcuts.h"

#include "quorvel/desktop/kit/fields.h"

#include "quorvel/base/ascii_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

namespace quorvel::desktop::files {

namespace {

// Shift is left out: it extends a cursor move and is part of Ctrl+Shift+N.
bool any_modifier(const KeyModifiers& modifiers) {
  return modifiers.alt || modifiers.ctrl || modifiers.command;
}

struct KeyRules {
  const ShortcutFocus& focus;
  FolderBrowser& browser;
  PageActions& actions;
  ShortcutOutcome& outcome;

  bool filter_empty() const { return browser.filter_text.empty(); }

  // Wherever the focus is.
  bool navigation(const input_event::Key& key) {
    const KeyModifiers& held = key.modifiers;
    switch (key.key) {
    case TerminalKey::ArrowLeft:
      return held.alt && append(page_action::Back{});
    case TerminalKey::ArrowRight:
      return held.alt && append(page_action::Forward{});
    case TerminalKey::ArrowUp:
      return held.alt && append(page_action::Up{});
    case TerminalKey::H:
      return held.command && append(page_action::ToggleHidden{});
    case TerminalKey::L:
      if (!held.command) {
        return false;
      }
      outcome.start_path_edit = true;
      return true;
    case TerminalKey::R:
      return held.command && append(page_action::Refresh{});
    case TerminalKey::F5:
      return append(page_action::Refresh{});
    default:
      return false;
    }
  }

  // While the list or the filter field has the focus. A key the filter field edits with (Escape
  // aside) is left to it while the filter holds text.
  bool list(const input_event::Key& key) {
    const bool plain = !any_modifier(key.modifiers);
    switch (key.key) {
    case TerminalKey::Escape:
      if (!filter_empty()) {
        browser.filter_text.clear();
        return append(page_action::Reapply{});
      }
      if (!browser.view) {
        return false;
      }
      clear_selection(browser);
      return true;
    case TerminalKey::Backspace:
      return plain && filter_empty() && append(page_action::Up{});
    case TerminalKey::Enter:
      return plain && append(page_action::OpenSelected{});
    case TerminalKey::Delete:
      return plain && filter_empty() && append(page_action::Delete{});
    case TerminalKey::N:
      return key.modifiers.command && key.modifiers.shift &&
             append(page_action::Create{.folder = true});
    case TerminalKey::F2:
      return plain && append(page_action::Rename{});
    default:
      return false;
    }
  }

  // While the list or the filter field has the focus and a folder is shown.
  bool cursor(const input_event::Key& key) {
    if (!browser.view) {
      return false;
    }
    switch (key.key) {
    case TerminalKey::ArrowDown:
      return move(1, key);
    case TerminalKey::ArrowUp:
      return move(-1, key);
    case TerminalKey::Home:
      return filter_empty() && move(std::numeric_limits<std::int64_t>::min() + 1, key);
    case TerminalKey::End:
      return filter_empty() && move(std::numeric_limits<std::int64_t>::max(), key);
    case TerminalKey::PageUp:
      return move(-focus.page_rows, key);
    case TerminalKey::PageDown:
      return move(focus.page_rows, key);
    case TerminalKey::A:
      if (!key.modifiers.command || !filter_empty()) {
        return false;
      }
      select_all(browser);
      return true;
    default:
      return false;
    }
  }

  bool move(std::int64_t step, const input_event::Key& key) {
    move_cursor(browser, step, key.modifiers.shift);
    browser.reveal_cursor = true;
    return true;
  }

  bool append(PageAction action) {
    actions.push_back(std::move(action));
    return true;
  }

  bool key(const input_event::Key& key) {
    if (!key.pressed) {
      return false;
    }
    if (navigation(key)) {
      return true;
    }
    if (!focus.list_keys_active) {
      return false;
    }
    return list(key) || cursor(key);
  }

  bool pointer(const input_event::PointerButton& button) {
    if (!button.pressed) {
      return false;
    }
    if (button.button == BACK_MOUSE_BUTTON) {
      return append(page_action::Back{});
    }
    if (button.button == FORWARD_MOUSE_BUTTON) {
      return append(page_action::Forward{});
    }
    return false;
  }

  // Typing on the list itself starts a filter; the filter field reads its own typing.
  bool text(const std::string& text) {
    if (focus.focused_id == 0 || focus.focused_id != focus.list_id) {
      return false;
    }
    outcome.typed += text;
    return true;
  }

  bool handles(const InputEvent& event) {
    if (const auto* pressed = std::get_if<input_event::Key>(&event)) {
      return key(*pressed);
    }
    if (const auto* button = std::get_if<input_event::PointerButton>(&event)) {
      return pointer(*button);
    }
    if (const auto* typed = std::get_if<input_event::Text>(&event)) {
      return text(typed->text);
    }
    if (const auto* committed = std::get_if<input_event::Committed>(&event)) {
      return text(committed->text);
    }
    return false;
  }
};

} // namespace

std::int64_t page_step_rows(float available_height) {
  const float rows = std::floor(available_height / PAGE_STEP_ROW_HEIGHT);
  // Also catches a height that is not a number.
  if (!(rows >= 1.0f)) {
    return 1;
  }
  return static_cast<std::int64_t>(std::min(rows, 1.0e9f));
}

ShortcutOutcome take_files_shortcuts(std::vector<InputEvent>& events, const ShortcutFocus& focus,
                                     FolderBrowser& browser, PageActions& actions) {
  ShortcutOutcome outcome;
  KeyRules rules{focus, browser, actions, outcome};
  // One event at a time in the order they came: an earlier Escape clears the filter that a later
  // Backspace looks at.
  std::vector<InputEvent> left;
  left.reserve(events.size());
  for (InputEvent& event : events) {
    if (!rules.handles(event)) {
      left.push_back(std::move(event));
    }
  }
  events = std::move(left);
  return outcome;
}

void apply_shortcut_outcome(const ShortcutOutcome& outcome, bool machine_chosen,
                            FolderBrowser& browser, ToolbarFields& fields, PageActions& actions) {
  if (outcome.start_path_edit) {
    fields.path_edit = browser.path;
    fields.path_edit_focused = false;
  }
  if (base::trim_ascii_white_space(outcome.typed).empty() || !machine_chosen ||
      !fields.filter_field_id) {
    return;
  }
  browser.filter_text += outcome.typed;
  actions.push_back(page_action::Reapply{});
  kit::focus_text_field(*fields.filter_field_id, browser.filter_text, false);
}

} // namespace quorvel::desktop::files
