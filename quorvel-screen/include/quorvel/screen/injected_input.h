#pragma once
// The input device of the screen helper on the graphical session: the viewer's keys as X
// keysyms, its mouse on the shown monitor, its text typed key by key, its clipboard through
// the session's clipboard.

#include "quorvel/screen/helper_state.h"
#include "quorvel/screen/input_device.h"

#include "quorvel/sys/clipboard.h"
#include "quorvel/sys/input_injection.h"
#include "quorvel/sys/screen_capture.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::screen {

inline constexpr std::string_view NO_SUCH_KEY_TEXT = "the keyboard there does not have this key";
inline constexpr std::string_view TEXT_TOO_LONG_TEXT = "text is too long";
inline constexpr std::string_view CLIPBOARD_TEXT_TOO_LONG_TEXT = "clipboard text is too long";
// Shown to the viewer for a while and the failure of the input: an X desktop has no key
// combination that reaches the system the way Ctrl+Alt+Del does.
inline constexpr std::string_view CTRL_ALT_DEL_UNAVAILABLE_TEXT =
    "Ctrl+Alt+Del cannot be sent to a Linux desktop.";

// Typed texts and pasted texts are at most this long (1 MiB).
inline constexpr std::size_t MAX_INPUT_TEXT = std::size_t{1024} * 1024;

// The X keysym of a key; none for a character that has no keysym (a surrogate).
std::optional<std::uint32_t> keysym_of(const proto::Key& key);

// The keysym that types `c`: Latin-1 characters are their own keysym, others 0x01000000
// plus the code point.
std::uint32_t keysym_of_character(char32_t c);

// The device over the three session facilities; `notices` must outlive it.
std::unique_ptr<InputDevice> make_injected_input(std::unique_ptr<sys::InputInjection> injection,
                                                 std::unique_ptr<sys::ScreenCapture> monitors,
                                                 std::unique_ptr<sys::Clipboard> clipboard,
                                                 NoticeSlot& notices);

// The device on the display DISPLAY names.
base::Result<std::unique_ptr<InputDevice>> open_injected_input(NoticeSlot& notices);

} // namespace quorvel::screen
