#pragma once
// The app's logo as the tray icon's picture: a rounded square with a chevron and a dot, the
// prompt of a command line, on a 26-unit design square. Its colours tell whether the session is
// connected; while it is not, the dot is a ring.

#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace quorvel::desktop {

inline constexpr int TRAY_ICON_PIXELS = 32;

struct TrayIconStyle {
  kit::Colour background;
  kit::Colour glyph;
  bool ring = false;
};

inline constexpr TrayIconStyle CONNECTED_TRAY_ICON{kit::opaque(94, 224, 192),
                                                   kit::opaque(6, 34, 28), false};
inline constexpr TrayIconStyle OFFLINE_TRAY_ICON{kit::opaque(90, 98, 114),
                                                 kit::opaque(255, 255, 255), true};

// `size` × `size` pixels of RGBA, rows from the top, each pixel the mean of 4 × 4 samples.
std::vector<std::uint8_t> render_tray_icon_picture(int size, const TrayIconStyle& style);

// Paints the logo in its connected colours into the square at `at`, `width` points wide: the
// design's units times width / 26.
void paint_logo(ImDrawList& painter, ImVec2 at, float width);

} // namespace quorvel::desktop
