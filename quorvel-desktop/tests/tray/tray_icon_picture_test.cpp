/*
 * Checks the drawn tray icon, pixel by pixel, against a second computation of the same shapes. The
 * reference scales each pixel to a design 26 units wide, takes 16 sample points in it, picks the
 * glyph's colour, the background's or none for each, and turns the tally into colour and alpha.
 * The comparison is exact, so the rounding must agree as well. A second test pins a few pixels to
 * literal colours, which do not depend on the reference.
 */
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace quorvel::desktop {
namespace {

// The same design worked out another way: sample points from the pixel's corner, the chevron
// as two capsules (end discs and the band between them), the square as a cross of two
// rectangles and four corner discs.
struct Reference {
  const TrayIconStyle& style;
  int size;

  static bool in_capsule(double x, double y, double ax, double ay, double bx, double by) {
    constexpr double R = 1.55;
    if (std::hypot(x - ax, y - ay) <= R || std::hypot(x - bx, y - by) <= R) {
      return true;
    }
    const double length = std::hypot(bx - ax, by - ay);
    // along is the point's position measured down the segment, across its distance from the line.
    // For (9.2, 10.1), midway from (6.2, 7.2) to (12.2, 13), they are about 4.17 and 0, so the
    // point is inside.
    const double along = ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / length;
    const double across = std::abs((x - ax) * (by - ay) - (y - ay) * (bx - ax)) / length;
    return along >= 0 && along <= length && across <= R;
  }

  static bool in_square(double x, double y) {
    constexpr double R = 7.28;
    if ((x >= R && x <= 26 - R && y >= 0 && y <= 26) ||
        (y >= R && y <= 26 - R && x >= 0 && x <= 26)) {
      return true;
    }
    // Only the corners are left: (0.5, 0.5) lies about 9.59 from the disc centre (7.28, 7.28),
    // beyond the radius, so it is outside.
    for (const double cx : {R, 26 - R}) {
      for (const double cy : {R, 26 - R}) {
        if (std::hypot(x - cx, y - cy) <= R) {
          return true;
        }
      }
    }
    return false;
  }

  std::array<std::uint8_t, 4> pixel(int px, int py) const {
    unsigned sum[3] = {0, 0, 0};
    unsigned count = 0;
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 4; ++i) {
        // Samples sit at the centres of a 4 by 4 grid, in design units: at size 13, pixel 0 starts
        // with 0.125 * 2 = 0.25.
        const double x = (px + (i + 0.5) / 4) * 26 / size;
        const double y = (py + (j + 0.5) / 4) * 26 / size;
        const double d = std::hypot(x - 18.6, y - 13);
        const bool glyph = in_capsule(x, y, 6.2, 7.2, 12.2, 13) ||
                           in_capsule(x, y, 12.2, 13, 6.2, 18.8) ||
                           (style.ring ? (d >= 1.9 && d <= 3.3) : d <= 3);
        // The glyph is asked first because it lies over the square.
        const kit::Colour* colour = glyph             ? &style.glyph
                                    : in_square(x, y) ? &style.background
                                                      : nullptr;
        if (colour != nullptr) {
          sum[0] += colour->r;
          sum[1] += colour->g;
          sum[2] += colour->b;
          ++count;
        }
      }
    }
    // Also keeps the averages below from dividing by zero.
    if (count == 0) {
      return {0, 0, 0, 0};
    }
    // Colours average over the covered samples only, so a half-covered edge keeps its full colour;
    // 8 of 16 samples give alpha 127.
    return {static_cast<std::uint8_t>(sum[0] / count), static_cast<std::uint8_t>(sum[1] / count),
            static_cast<std::uint8_t>(sum[2] / count), static_cast<std::uint8_t>(count * 255 / 16)};
  }
};

std::array<std::uint8_t, 4> pixel_of(const std::vector<std::uint8_t>& picture, int size, int x,
                                     int y) {
  // Four bytes per pixel, rows from the top: (18, 12) at size 26 starts at (12 * 26 + 18) * 4 =
  // 1320.
  const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
  return {picture[at], picture[at + 1], picture[at + 2], picture[at + 3]};
}

TEST(TrayIconPicture, MatchesTheDesignWorkedOutAnotherWay) {
  for (const TrayIconStyle* style : {&CONNECTED_TRAY_ICON, &OFFLINE_TRAY_ICON}) {
    for (const int size : {TRAY_ICON_PIXELS, 26, 13}) {
      const std::vector<std::uint8_t> picture = render_tray_icon_picture(size, *style);
      ASSERT_EQ(picture.size(), static_cast<std::size_t>(size * size * 4));
      const Reference reference{*style, size};
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          ASSERT_EQ(pixel_of(picture, size, x, y), reference.pixel(x, y))
              << "pixel " << x << "," << y << " of " << size << (style->ring ? " ring" : "");
        }
      }
    }
  }
}

TEST(TrayIconPicture, CornersAreClearTheDotIsSolidAndTheRingIsHollow) {
  // At 26 pixels a pixel is one design unit: pixel (18, 12) spans 18-19 by 12-13 units, inside
  // the dot of radius 3 at (18.6, 13), and within the ring's hole in the offline style.
  const std::vector<std::uint8_t> online = render_tray_icon_picture(26, CONNECTED_TRAY_ICON);
  const std::vector<std::uint8_t> offline = render_tray_icon_picture(26, OFFLINE_TRAY_ICON);
  EXPECT_EQ(pixel_of(online, 26, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel_of(online, 26, 25, 25), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel_of(online, 26, 18, 12), (std::array<std::uint8_t, 4>{6, 34, 28, 255}));
  EXPECT_EQ(pixel_of(offline, 26, 18, 12), (std::array<std::uint8_t, 4>{90, 98, 114, 255}));
  // Deep inside the square and away from the glyph: the background, opaque.
  EXPECT_EQ(pixel_of(online, 26, 13, 22), (std::array<std::uint8_t, 4>{94, 224, 192, 255}));
}

} // namespace
} // namespace quorvel::desktop
