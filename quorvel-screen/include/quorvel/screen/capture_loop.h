#pragma once
// The screen helper's capture loop: it follows the monitor list (every 2 seconds), takes
// pictures of the shown monitor, sends its changed blocks as JPEG parts, the pointer and
// notices, and paces itself by the viewer's acknowledgements: at most two pictures wait for
// one, a round every 33 ms while something happens and every 120 ms once the screen has
// been still for a second. A still screen gets the blocks sent at lower quality again at
// high quality, a quarter of all blocks a round.
//
// Messages go out in this order: `Monitors` first, then again whenever the list or the shown
// index changes (the next picture is then whole); each picture as `FrameStart`, its parts and
// `FrameEnd` in one batch; `Cursor` only when position or shape changed and the pointer lies
// on the shown monitor; `Notice` when its text changes, an empty one once when it goes.

#include "quorvel/screen/helper_state.h"

#include "quorvel/sys/screen_capture.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::screen {

inline constexpr std::string_view NO_SCREEN_TEXT = "this machine has no screen";
inline constexpr std::string_view MONITOR_GONE_TEXT = "this monitor is gone";
inline constexpr std::string_view SCREEN_TOO_LARGE_TEXT = "this screen is too large to show";

// The largest picture shown: 7680 by 4320 pixels.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = 33'177'600;
// How long a notice stored in the notice slot is shown.
inline constexpr std::chrono::seconds NOTICE_FRESH_FOR{15};
// Capture failures in a row are given up after this long.
inline constexpr std::chrono::seconds CAPTURE_RETRY_FOR{10};

// The wire form of a monitor list.
std::vector<proto::MonitorInfo> monitor_infos(const std::vector<sys::DisplayMonitor>& monitors);

// Runs until `state.stop` is set (then succeeds) or a failure is fatal (then fails with its
// text, which the caller sends as `Failed`). `first_monitor` is the index to show first;
// without one, the first primary monitor, else the first. Fails at once with NO_SCREEN_TEXT
// when there is no monitor, and with the sender's error when the output is gone.
base::Result<void> run_capture_loop(sys::ScreenCapture& source, HelperState& state,
                                    MessageSender& sender, const NoticeSlot& notices,
                                    std::optional<std::uint32_t> first_monitor);

} // namespace quorvel::screen
