#pragma once
// The bytes an xterm-like terminal sends for what the person types, pastes and does with the
// mouse. Pure: the caller passes the screen's modes, read under its lock.

#include "quorvel/desktop/term/terminal_screen.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quorvel::desktop {

enum class TerminalKey : std::uint8_t {
  ArrowUp,
  ArrowDown,
  ArrowRight,
  ArrowLeft,
  Home,
  End,
  Insert,
  Delete,
  PageUp,
  PageDown,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Escape,
  Tab,
  Backspace,
  Enter,
  Space,
  Backslash,
  Slash,
  OpenBracket,
  CloseBracket,
  Minus,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  Other,
};

struct KeyModifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  // The platform's command modifier; Ctrl here.
  bool command = false;
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

namespace input_event {
struct Key {
  TerminalKey key = TerminalKey::Other;
  KeyModifiers modifiers;
  // Releases are recorded too and send nothing.
  bool pressed = true;
};
// Characters typed.
struct Text {
  std::string text;
};
// Text an input method committed.
struct Committed {
  std::string text;
};
struct Copy {};
struct Cut {};
struct Paste {
  std::string text;
};
} // namespace input_event

using InputEvent = std::variant<input_event::Key, input_event::Text, input_event::Committed,
                                input_event::Copy, input_event::Cut, input_event::Paste>;

struct ShellBytes {
  std::string bytes;
  // The person asked to copy the selection.
  bool copy_requested = false;
  friend bool operator==(const ShellBytes&, const ShellBytes&) = default;
};

// One frame's events, in order, as bytes for the shell.
ShellBytes input_events_to_bytes(std::span<const InputEvent> events, bool has_selection,
                                 bool bracketed_paste, bool application_cursor);

// The bytes of one key press, or nothing when the key sends nothing by itself (its character
// comes as text).
std::optional<std::string> encode_key(TerminalKey key, KeyModifiers modifiers,
                                      bool application_cursor);

// One mouse report; `col` and `row` from 0 at the top left of the live screen, `button` with
// its motion and wheel bits.
std::string encode_mouse_report(MouseEncoding encoding, std::uint8_t button, bool pressed,
                                std::uint16_t col, std::uint16_t row);

} // namespace quorvel::desktop
