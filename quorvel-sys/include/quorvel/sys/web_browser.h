#pragma once
// Handing a web address to the person's browser, and a folder to the desktop's opener.

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::sys {

// The environment variable that names the person's browser program.
inline constexpr std::string_view BROWSER_VARIABLE = "BROWSER";
// The desktop's opener of addresses, for when it names none.
inline constexpr std::string_view DESKTOP_OPENER = "xdg-open";

// Starts the browser program that `BROWSER` names (looked up in PATH; the whole value is the
// program, no shell reads it), else `DESKTOP_OPENER`, with `address` as its one argument,
// and does not wait for it. Fails with the system's error when the program cannot start.
base::Result<void> open_in_web_browser(std::string_view address);

// Starts `DESKTOP_OPENER` (looked up in PATH) with `target` as its one argument, no shell, and
// does not wait for it. Fails with the system's error when it cannot start.
base::Result<void> open_with_desktop_opener(std::string_view target);

} // namespace quorvel::sys
