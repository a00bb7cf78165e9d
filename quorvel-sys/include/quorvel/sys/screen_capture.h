#pragma once
// Pictures of the graphical session's monitors, on Linux from an X server: the monitors from
// XRandR, the pixels through shared memory (XShm, with a plain image read where the server
// offers no shared memory), the pointer's place and the name of its shape from XFixes.
//
// A capture object owns one connection to the display and is used by one thread at a time.

#include "quorvel/base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {

// "{}" is the display's name.
inline constexpr std::string_view DISPLAY_NOT_OPENED_TEXT = "the display {} cannot be opened";
inline constexpr std::string_view NO_DISPLAY_TEXT = "no display is set (DISPLAY is empty)";
inline constexpr std::string_view FINDING_MONITORS_TEXT = "finding monitors";
inline constexpr std::string_view TAKING_PICTURE_TEXT = "taking a picture of the screen";
inline constexpr std::string_view NO_MEMORY_FOR_PICTURE_TEXT = "no memory for the picture";
inline constexpr std::string_view PICTURE_UNUSABLE_TEXT = "the picture cannot be used";

// One monitor, in pixels of the whole screen.
struct DisplayMonitor {
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const DisplayMonitor&, const DisplayMonitor&) = default;
};

// The pointer in pixels of the whole screen; `shape_name` is the name the cursor theme gave
// the current shape ("xterm", "hand2", "left_ptr"), empty when it has none.
struct PointerState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = true;
  std::string shape_name;
};

class ScreenCapture {
public:
  virtual ~ScreenCapture() = default;

  // The monitors, sorted by left edge, then by top edge; monitors of no size are left out.
  // Fails with FINDING_MONITORS_TEXT above the server's error.
  virtual base::Result<std::vector<DisplayMonitor>> monitors() = 0;

  // Copies the pixels of `area` into `pixels` (4 bytes a pixel: blue, green, red, ignored;
  // rows top to bottom), resized to fit. Fails with TAKING_PICTURE_TEXT when the server
  // refuses (the area left the screen), NO_MEMORY_FOR_PICTURE_TEXT or PICTURE_UNUSABLE_TEXT
  // (a screen that is not 32 bits a pixel).
  virtual base::Result<void> capture(const DisplayMonitor& area,
                                     std::vector<std::uint8_t>& pixels) = 0;

  // The pointer, or none when it cannot be read.
  virtual std::optional<PointerState> pointer() = 0;
};

// Connects to `display` (an X display name such as ":1"); with none, the one DISPLAY names.
// Fails with NO_DISPLAY_TEXT or DISPLAY_NOT_OPENED_TEXT.
base::Result<std::unique_ptr<ScreenCapture>>
open_screen_capture(std::optional<std::string> display);

} // namespace quorvel::sys
