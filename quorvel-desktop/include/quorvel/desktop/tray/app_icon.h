#pragma once
// The app's icon: the logo in its connected colours, 256 pixels a side, as a PNG. The window
// shows it as its icon and the desktop shows it on the app's notifications. The start makes the
// PNG once with the logo's own renderer, as the tray makes its pictures, so that every picture of
// the logo comes from one drawing; the window's pixels are decoded from those very bytes.

#include "quorvel/desktop/tray/png_picture.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::desktop {

inline constexpr int APP_ICON_PIXELS = 256;
inline constexpr std::string_view READING_THE_ICON = "reading the icon";

struct AppIcon {
  // The PNG file's bytes: the notifications' picture.
  base::Bytes png;
  // Decoded from `png`: the window's icon.
  RgbaPicture picture;
};

// The app's icon made from the logo. Fails in context READING_THE_ICON.
base::Result<AppIcon> make_app_icon();

// The icon whose PNG is `png`. Fails in context READING_THE_ICON with the decoder's text.
base::Result<AppIcon> read_app_icon(base::Bytes png);

} // namespace quorvel::desktop
