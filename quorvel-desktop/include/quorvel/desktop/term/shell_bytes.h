#pragma once
// The bytes an xterm-like terminal sends for what the person types, pastes and does with the
// mouse. Pure: the caller passes the screen's modes, read under its lock.

#include "quorvel/desktop/input/input_event.h"
#include "quorvel/desktop/term/terminal_screen.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quorvel::desktop {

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
