#pragma once
// The viewer's input applied to the machine: mouse, keys, text and the clipboard. The device
// remembers what it holds down, so that releases match presses and typed text is not
// changed by held modifiers; a release of what was not pressed through it sends nothing.

#include "quorvel/proto/screen_messages.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::screen {

class InputDevice {
public:
  virtual ~InputDevice() = default;

  // Applies one input other than `Seen` and `ShowMonitor` on the monitor with index
  // `monitor`. Answers the text for a `CopiedText` after a `Copy`, else none. Fails with
  // the text that the helper writes to its standard error.
  virtual base::Result<std::optional<std::string>> apply(const proto::ScreenInput& input,
                                                         std::uint32_t monitor) = 0;
};

} // namespace quorvel::screen
