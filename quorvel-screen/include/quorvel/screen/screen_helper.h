#pragma once
// The screen helper: the hidden copy of the agent that shows the desktop to one viewer. It
// reads `ScreenInput` frames on its standard input and writes `ScreenMessage` frames on its
// standard output; it has no asynchronous runtime. Its main thread runs the capture loop, a
// thread named "input" reads and applies the input. It ends when its standard input ends
// (without another message) or after sending `Failed`.

#include "quorvel/screen/helper_state.h"
#include "quorvel/screen/input_device.h"

#include "quorvel/sys/screen_capture.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::screen {

// On standard error; "{}" is the error.
inline constexpr std::string_view INPUT_DEVICE_FAILED_TEXT =
    "the mouse and keyboard cannot be used: {}";
inline constexpr std::string_view SCREEN_INPUT_FAILED_TEXT = "screen input: {}";

struct ScreenHelperOptions {
  bool view_only = false;
  std::optional<std::uint32_t> monitor;
};

// What the helper runs on: the screen, the input device (made on the input thread) and its
// three standard streams. Tests give their own.
struct HelperParts {
  std::function<base::Result<std::unique_ptr<sys::ScreenCapture>>()> open_capture;
  std::function<base::Result<std::unique_ptr<InputDevice>>(NoticeSlot&)> open_input;
  int input_fd = 0;
  int output_fd = 1;
  int error_fd = 2;
};

// The parts of the real helper: the X display of DISPLAY, standard input, output and error.
HelperParts real_helper_parts();

// Runs the helper to its end: succeeds when its input ended, fails with the error it sent
// as `Failed`.
base::Result<void> run_screen_helper(const ScreenHelperOptions& options, HelperParts parts);

} // namespace quorvel::screen
