#pragma once
// The app's one look in ImGui's style record: spacing, corner radii, outlines and the dark
// palette with its teal accent. The text styles are the kit's font keys (`HEADING_FONT`,
// `BODY_FONT`, `SMALL_FONT`, `MONOSPACE_FONT`, fonts.h). The app never follows a light system
// theme: this is the only style it installs.

#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

namespace quorvel::desktop::kit {

// The accent at alpha 71, premultiplied: the background of selected text and rows.
inline constexpr Colour SELECTION_BACKGROUND{26, 63, 54, 71};

// Starts again from ImGui's dark theme and sets the app's spacing, widget looks and colours.
// Reads nothing and cannot fail.
void apply_app_style(ImGuiStyle& style);

} // namespace quorvel::desktop::kit
