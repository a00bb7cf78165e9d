#pragma once
// The text of the graphical session's clipboard, on Linux the CLIPBOARD selection of the X
// server, served by our own selection code: as owner it answers every program that asks
// (in pieces, INCR, for large texts); as requester it asks the current owner. Changes of the
// owner are counted from the server's XFixes selection events.
//
// The object runs one thread of its own that owns its connection; its calls are safe from
// any thread.

#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::sys {

inline constexpr std::string_view CLIPBOARD_NO_ANSWER_TEXT =
    "the program holding the clipboard does not answer";
inline constexpr std::string_view CLIPBOARD_NOT_TEXT = "the clipboard holds no text";

class Clipboard {
public:
  virtual ~Clipboard() = default;

  // Takes the clipboard with `text`, which it then serves until another program takes it.
  virtual base::Result<void> set_text(std::string text) = 0;
  // The clipboard's text, asked of its owner within `limit`. Fails with CLIPBOARD_NOT_TEXT
  // (also when nobody holds it) or CLIPBOARD_NO_ANSWER_TEXT.
  virtual base::Result<std::string> text(std::chrono::milliseconds limit) = 0;
  // Grows by one each time a program takes the clipboard.
  virtual std::uint64_t change_count() = 0;
};

// Connects to `display`, or the one DISPLAY names, and starts the clipboard's thread. Fails
// as `open_screen_capture` does.
base::Result<std::unique_ptr<Clipboard>> open_clipboard(std::optional<std::string> display);

} // namespace quorvel::sys
