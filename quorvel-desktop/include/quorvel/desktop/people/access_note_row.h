#pragma once
// The row at the end of a person's card: what the person can use, and the button that shows it
// on the Access page. Window thread only.

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view SHOW_IN_ACCESS = "Show in Access";
inline constexpr float ACCESS_NOTE_BUTTON_ROOM = 150;

// 10 points of space; the note wrapped within the available width less 150 points (nothing
// for an empty note); then "Show in Access". `show_access` becomes whether it was clicked.
void show_access_note_row(std::string_view note, bool& show_access);

} // namespace quorvel::desktop
