#pragma once
// The trail of folders in the path area of the Files toolbar: the folder on show as clickable
// folder names, root first. Names nearest the root that do not fit are folded into a "Folders
// above" menu behind a More button. The trail is drawn anew every frame from the path; it keeps
// nothing but the open or closed menu, which ImGui keeps.
//
// Widget ids, in the id scope of the page: the More button "more", each crumb ("crumb", index).

#include "quorvel/desktop/files/page_actions/page_action.h"

#include <imgui.h>

#include <string_view>

namespace quorvel::desktop::files {

inline constexpr std::string_view FOLDERS_ABOVE = "Folders above";

// Draws the trail of `path` into the path area from `min` to `max` (screen coordinates, 32
// points high), leaving the layout's cursor where it was. Activating a crumb or an entry of the
// menu appends `GoTo` with that folder's path; a path without names (a relative one such as
// ".") is painted as it is, muted, and takes no click.
void draw_breadcrumbs(ImVec2 min, ImVec2 max, std::string_view path, PageActions& actions);

} // namespace quorvel::desktop::files
