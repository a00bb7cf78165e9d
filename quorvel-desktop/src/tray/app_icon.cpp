#include "quorvel/desktop/tray/app_icon.h"

#include "quorvel/desktop/tray/tray_icon_picture.h"

#include <utility>

namespace quorvel::desktop {

base::Result<AppIcon> make_app_icon() {
  base::Result<base::Bytes> png =
      encode_png(APP_ICON_PIXELS, APP_ICON_PIXELS,
                 render_tray_icon_picture(APP_ICON_PIXELS, CONNECTED_TRAY_ICON));
  if (!png) {
    return std::move(png.error()).context("{}", READING_THE_ICON);
  }
  return read_app_icon(std::move(*png));
}

base::Result<AppIcon> read_app_icon(base::Bytes png) {
  base::Result<RgbaPicture> picture = decode_png(png);
  if (!picture) {
    return std::move(picture.error()).context("{}", READING_THE_ICON);
  }
  return AppIcon{std::move(png), std::move(*picture)};
}

} // namespace quorvel::desktop
