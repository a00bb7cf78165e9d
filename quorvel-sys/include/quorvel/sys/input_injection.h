#pragma once
// Mouse and keyboard events made up for the graphical session, on Linux through the XTest
// extension of the X server. Keys are named by X keysyms; a keysym that no key of the
// keyboard carries is typed through a spare key code that is given that keysym for the
// moment (spare codes are kept in use, oldest first reused, and given back when the object
// goes, so that a client still reading an earlier key finds its keysym).
//
// An injection object owns one connection to the display and is used by one thread.

#include "quorvel/base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::sys {

inline constexpr std::string_view NO_INPUT_EXTENSION_TEXT =
    "the display there takes no made-up input (no XTest extension)";
inline constexpr std::string_view INPUT_REFUSED_TEXT = "the display there does not take input now";
inline constexpr std::string_view NO_SPARE_KEY_TEXT = "the keyboard there has no free key code";

// A key of the keyboard as the server numbers it.
struct KeyCode {
  std::uint32_t code = 0;
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

class InputInjection {
public:
  virtual ~InputInjection() = default;

  // Moves the pointer to (x, y) in pixels of the whole screen.
  virtual base::Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  // Presses or releases the physical button `number` (1 left, 2 middle, 3 right, 4 to 7 the
  // wheel's directions, 8 back, 9 forward).
  virtual base::Result<void> button(std::uint32_t number, bool down) = 0;
  // The physical button that acts as the primary (logical first) button: 3 when the
  // machine swaps its buttons, else 1.
  virtual std::uint32_t primary_button() = 0;
  // The key that carries `keysym` at its first level, or at any level with `any_level`.
  virtual std::optional<KeyCode> key_for(std::uint32_t keysym, bool any_level) = 0;
  virtual base::Result<void> key(KeyCode key, bool down) = 0;
  // Presses and releases a key that gives `keysym`, a spare one if no key carries it at its
  // first level. Fails with NO_SPARE_KEY_TEXT when every key code is taken.
  virtual base::Result<void> type_keysym(std::uint32_t keysym) = 0;
  // Waits until the server has taken every event sent so far. Fails with INPUT_REFUSED_TEXT
  // and the server's error.
  virtual base::Result<void> flush() = 0;
};

// Connects to `display`, or the one DISPLAY names. Fails as `open_screen_capture` does, and
// with NO_INPUT_EXTENSION_TEXT.
base::Result<std::unique_ptr<InputInjection>>
open_input_injection(std::optional<std::string> display);

} // namespace quorvel::sys
