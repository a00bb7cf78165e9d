#pragma once
// The help window over the whole app: open while a help button's topic is kept under "help",
// showing the list of topics beside the chosen topic's text, closed by "Close", Escape or a
// click beside it, which forgets the topic so the window does not come back by itself.

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view HELP_WINDOW_ID = "help-window";
inline constexpr std::string_view HELP_WINDOW_TITLE = "Help";
inline constexpr float HELP_WINDOW_MOST_HEIGHT = 720;

// The app window's width less 170 points, kept within 200 to 470.
float help_window_width(float app_width);

// Each frame: the window when a topic is chosen, nothing otherwise.
void show_help_window();

} // namespace quorvel::desktop
