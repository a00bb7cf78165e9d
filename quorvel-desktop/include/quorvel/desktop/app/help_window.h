#pragma once
// The help window over the whole app: open while a help button's topic is kept under "help",
// showing the list of topics beside the chosen topic's text, closed by "Close", Escape or a
// click beside it, which forgets the topic so the window does not come back by itself.

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view HELP_WINDOW_ID = "help-window";
inline constexpr std::string_view HELP_WINDOW_TITLE = "Help";
// Wide enough for the list of topics beside a topic's text, which the app's narrowest window
// still holds.
inline constexpr float HELP_WINDOW_WIDTH = 720;
inline constexpr float HELP_WINDOW_MOST_HEIGHT = 720;

// Each frame: the window when a topic is chosen, nothing otherwise.
void show_help_window();

} // namespace quorvel::desktop
