/*
 * Draws the logo in two ways: as RGBA pixels for the tray pictures, and as ImGui shapes inside a
 * window. Both scale the same points and stroke from a square of SIDE units, so a change to those
 * constants alters both. The pixel version takes its colours and the choice of ring or dot from
 * the style, while paint_logo keeps to the connected colours and the filled dot.
 */
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include <algorithm>
#include <cmath>

namespace quorvel::desktop {
namespace {

constexpr double SIDE = 26.0;
constexpr double CORNER = 7.28;
// Reach to each side of the centre line, so the stroke is 3.1 units wide.
constexpr double HALF_STROKE = 1.55;
constexpr double DOT = 3.0;
constexpr double RING_INNER = 1.9;
constexpr double RING_OUTER = 3.3;
constexpr int SAMPLES = 4;

struct Point {
  double x;
  double y;
};

// With y growing downwards, A, B and C form a ">" and D lies to its right at B's height, the
// middle of the square.
constexpr Point A{6.2, 7.2};
constexpr Point B{12.2, 13.0};
constexpr Point C{6.2, 18.8};
constexpr Point D{18.6, 13.0};

// t is the nearest place along the segment, clamped to its ends; beyond an end the distance is to
// that end point, which gives the strokes round caps. The two ends must differ, or the division is
// by zero.
double distance_to_segment(Point p, Point from, Point to) {
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double t =
      std::clamp(((p.x - from.x) * dx + (p.y - from.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (from.x + t * dx), p.y - (from.y + t * dy));
}

enum class Sample { Empty, Glyph, Background };

// The glyph is tested first, so it lies on top of the background. In ring style the middle of the
// dot is not glyph and the background shows through.
Sample sample_at(Point p, bool ring) {
  const double dot = std::hypot(p.x - D.x, p.y - D.y);
  const bool on_dot = ring ? dot >= RING_INNER && dot <= RING_OUTER : dot <= DOT;
  if (distance_to_segment(p, A, B) <= HALF_STROKE || distance_to_segment(p, B, C) <= HALF_STROKE ||
      on_dot) {
    return Sample::Glyph;
  }
  // Distance to an inner square with half side 13 - 7.28 = 5.72, grown by the corner radius. At
  // (0.5, 0.5) both excesses are 6.78 and their length 9.59 is above 7.28, so it is empty; at
  // (0.5, 13) the length is 6.78, so it is background.
  const double inset = SIDE / 2 - CORNER;
  const double qx = std::max(std::abs(p.x - SIDE / 2) - inset, 0.0);
  const double qy = std::max(std::abs(p.y - SIDE / 2) - inset, 0.0);
  return std::hypot(qx, qy) <= CORNER ? Sample::Background : Sample::Empty;
}

} // namespace

std::vector<std::uint8_t> render_tray_icon_picture(int size, const TrayIconStyle& style) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(size) * size * 4);
  // Units per sample: for a size of 32 it is 26 / 128, about 0.2. The 0.5 added below puts each
  // sample at the centre of its cell.
  const double scale = SIDE / (SAMPLES * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      unsigned r = 0;
      unsigned g = 0;
      unsigned b = 0;
      unsigned covered = 0;
      for (int j = 0; j < SAMPLES; ++j) {
        for (int i = 0; i < SAMPLES; ++i) {
          const Point p{(SAMPLES * x + i + 0.5) * scale, (SAMPLES * y + j + 0.5) * scale};
          const Sample sample = sample_at(p, style.ring);
          if (sample == Sample::Empty) {
            continue;
          }
          const kit::Colour& colour = sample == Sample::Glyph ? style.glyph : style.background;
          r += colour.r;
          g += colour.g;
          b += colour.b;
          ++covered;
        }
      }
      // Keeps the averages below from dividing by zero; the pixel is fully transparent.
      if (covered == 0) {
        pixels.insert(pixels.end(), {0, 0, 0, 0});
        continue;
      }
      // Colours are averaged over the covered samples only, so edge pixels keep their full colour
      // and just the alpha falls: 8 covered samples give 8 * 255 / 16 = 127. The 16 is SAMPLES
      // squared and must change with it.
      pixels.insert(pixels.end(),
                    {static_cast<std::uint8_t>(r / covered), static_cast<std::uint8_t>(g / covered),
                     static_cast<std::uint8_t>(b / covered),
                     static_cast<std::uint8_t>(covered * 255 / 16)});
    }
  }
  return pixels;
}

void paint_logo(ImDrawList& painter, ImVec2 at, float width) {
  const float unit = width / static_cast<float>(SIDE);
  const auto place = [&](Point p) {
    return ImVec2(at.x + static_cast<float>(p.x) * unit, at.y + static_cast<float>(p.y) * unit);
  };
  // 0.28 is CORNER / SIDE, 7.28 / 26, so the corners match the pixel version apart from the
  // rounding to a whole number.
  const float corner = std::clamp(std::round(0.28f * width), 0.0f, 255.0f);
  painter.AddRectFilled(at, ImVec2(at.x + width, at.y + width),
                        kit::to_imgui(CONNECTED_TRAY_ICON.background), corner);
  const ImU32 glyph = kit::to_imgui(CONNECTED_TRAY_ICON.glyph);
  // The polyline has flat ends, so circles of half its width round off both ends and the bend.
  for (const Point& p : {A, B, C}) {
    painter.AddCircleFilled(place(p), static_cast<float>(HALF_STROKE) * unit, glyph);
  }
  const float stroke = static_cast<float>(2 * HALF_STROKE) * unit;
  if (stroke > 0) {
    const ImVec2 path[] = {place(A), place(B), place(C)};
    painter.AddPolyline(path, 3, glyph, ImDrawFlags_None, stroke);
  }
  painter.AddCircleFilled(place(D), static_cast<float>(DOT) * unit, glyph);
}

} // namespace quorvel::desktop
