#pragma once
// What the person did at the window in one frame, as one ordered list: key presses and releases
// (auto-repeated presses too) with their modifiers, characters, the clipboard's copy, cut and
// paste, the pointer, the wheel and the window's focus. The window records it, the pages read it
// (the terminals turn it into bytes for a shell), tests script it.

#include <cstdint>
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
  // Only the shortcuts read these; their characters come as text.
  Plus,
  Equals,
  Num0,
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
  friend bool operator==(const Key&, const Key&) = default;
};
// Characters typed.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
// Text an input method committed.
struct Committed {
  std::string text;
  friend bool operator==(const Committed&, const Committed&) = default;
};
// The platform's copy, cut and paste shortcuts (Ctrl+C, X and V without Shift, Ctrl+Insert,
// Shift+Delete and Shift+Insert), which are no key presses; a paste carries the clipboard's
// text.
struct Copy {
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Cut {
  friend bool operator==(const Cut&, const Cut&) = default;
};
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};
// The pointer moved to (x, y), in points of the window.
struct PointerMove {
  float x = 0;
  float y = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
// A button of the pointer went down or up; 0 primary, 1 secondary, 2 middle.
struct PointerButton {
  int button = 0;
  bool pressed = true;
  KeyModifiers modifiers;
  friend bool operator==(const PointerButton&, const PointerButton&) = default;
};
// The wheel turned, in lines; positive is up and right.
struct Wheel {
  float x = 0;
  float y = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
// The window gained or lost the keyboard focus.
struct WindowFocus {
  bool focused = true;
  friend bool operator==(const WindowFocus&, const WindowFocus&) = default;
};
} // namespace input_event

using InputEvent =
    std::variant<input_event::Key, input_event::Text, input_event::Committed, input_event::Copy,
                 input_event::Cut, input_event::Paste, input_event::PointerMove,
                 input_event::PointerButton, input_event::Wheel, input_event::WindowFocus>;

// The keyboard's part of a frame's input: key presses and releases, characters, input-method
// text, copy, cut and paste.
bool is_keyboard_event(const InputEvent& event);

} // namespace quorvel::desktop
