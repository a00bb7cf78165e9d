/*
 * Paints icons from short text descriptions on a 20 by 20 grid. The first paint parses all
 * descriptions into shapes that stay in memory for later calls; paint_icon then maps their points
 * into the target rectangle and passes each shape to an IconPainter. DrawListPainter turns these
 * calls into ImGui drawing, while RecordingPainter stores them as plain data. Descriptions and
 * names are both indexed by the numeric value of IconKind, so the two tables must keep the enum's
 * order.
 */
#include "quorvel/desktop/kit/icons.h"

#include "control.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quorvel::desktop::kit {

namespace {

// Each icon on its grid: primitives separated by "/", painted in order. "box A to B" is an
// outlined rectangle with curved corners between two corners, "line" an open and "polygon" a
// closed line through points separated by ";", "ring C r R" an outlined and "dot C r R" a
// filled circle; a point is "x,y".
constexpr std::array<std::string_view, ICON_COUNT> ICON_GEOMETRY = {
    "box 3,3.5 to 17,9 / box 3,11 to 17,16.5 / dot 6,6.25 r 0.9 / dot 6,13.75 r 0.9",
    "box 2.5,3.5 to 17.5,16.5 / line 5.5,7.5 ; 8,10 ; 5.5,12.5 / line 10,12.8 ; 14,12.8",
    "box 2.5,3.5 to 17.5,13.5 / line 10,13.5 ; 10,16.8 / line 6.5,16.8 ; 13.5,16.8",
    "polygon 2.5,5 ; 7.5,5 ; 9.2,7 ; 17.5,7 ; 17.5,15.8 ; 2.5,15.8",
    "polygon 2.5,5 ; 7.5,5 ; 9.2,7 ; 17.5,7 ; 17.5,15.8 ; 2.5,15.8",
    "polygon 5,2.8 ; 11.8,2.8 ; 15,6 ; 15,17.2 ; 5,17.2 / line 11.8,2.8 ; 11.8,6 ; 15,6",
    "ring 7.5,7 r 2.7 / line 2.5,16 ; 3.2,13.4 ; 5.2,12 ; 9.8,12 ; 11.8,13.4 ; 12.5,16 / line "
    "12.6,4.5 ; 14.4,5.4 ; 14.9,7.2 ; 14,9 ; 12.6,9.6 / line 14.4,12.3 ; 16.7,13.6 ; 17.5,16",
    "polygon 10,2.5 ; 16.5,5 ; 16.2,10.5 ; 13.8,14.8 ; 10,17.5 ; 6.2,14.8 ; 3.8,10.5 ; 3.5,5 / "
    "line 7.2,10 ; 9.2,12 ; 12.9,8",
    "line 2,10.5 ; 5.8,10.5 ; 8,4.5 ; 11.8,15.8 ; 14,10.5 ; 18,10.5",
    "line 3,5 ; 10.5,5 / line 14.5,5 ; 17,5 / ring 12.5,5 r 2 / line 3,10 ; 5,10 / line 9,10 ; "
    "17,10 / ring 7,10 r 2 / line 3,15 ; 11.5,15 / line 15.5,15 ; 17,15 / ring 13.5,15 r 2",
    "line 10,4.5 ; 10,15.5 / line 4.5,10 ; 15.5,10",
    "line 5.5,5.5 ; 14.5,14.5 / line 14.5,5.5 ; 5.5,14.5",
    "ring 8.8,8.8 r 5 / line 12.5,12.5 ; 16.8,16.8",
    "line 16.2,8 ; 14.6,5.4 ; 11.8,3.9 ; 8.6,3.9 ; 5.6,5.6 ; 3.9,8.6 ; 4,12 ; 5.8,14.8 ; 8.8,16.2 "
    "; 12,15.9 ; 14.7,14.2 / line 16.6,3.6 ; 16.4,8.2 ; 12,8.2",
    "line 10,3 ; 10,12.5 / line 6,8.8 ; 10,12.8 ; 14,8.8 / line 3.5,13 ; 3.5,16.8 ; 16.5,16.8 ; "
    "16.5,13",
    "line 10,3 ; 10,12.5 / line 6,6.8 ; 10,2.8 ; 14,6.8 / line 3.5,13 ; 3.5,16.8 ; 16.5,16.8 ; "
    "16.5,13",
    "line 10,16 ; 10,4.5 / line 5,9.3 ; 10,4.3 ; 15,9.3",
    "box 2.5,3.5 to 17.5,16.5 / line 10,3.5 ; 10,16.5",
    "dot 10,10 r 1.7 / line 6.6,6.4 ; 5.2,10 ; 6.6,13.6 / line 13.4,6.4 ; 14.8,10 ; 13.4,13.6 / "
    "line 4,4 ; 1.9,10 ; 4,16 / line 16,4 ; 18.1,10 ; 16,16",
    "box 7,7 to 16.5,16.5 / line 13,4 ; 13,3.5 ; 3.5,3.5 ; 3.5,13 ; 4.2,13",
    "line 3.5,5.5 ; 16.5,5.5 / line 7.5,5.2 ; 7.5,3.2 ; 12.5,3.2 ; 12.5,5.2 / line 5.2,5.5 ; "
    "6,16.8 ; 14,16.8 ; 14.8,5.5",
    "line 4,10.5 ; 8.2,14.7 ; 16,5.8",
    "dot 4.5,10 r 1.4 / dot 10,10 r 1.4 / dot 15.5,10 r 1.4",
    "line 16,10 ; 4.5,10 / line 9.3,5 ; 4.3,10 ; 9.3,15",
    "line 4,10 ; 15.5,10 / line 10.7,5 ; 15.7,10 ; 10.7,15",
    "line 5,12.5 ; 10,7.5 ; 15,12.5",
    "line 5,7.5 ; 10,12.5 ; 15,7.5",
    "polygon 2,10 ; 4.6,6.7 ; 7.8,5 ; 12.2,5 ; 15.4,6.7 ; 18,10 ; 15.4,13.3 ; 12.2,15 ; 7.8,15 ; "
    "4.6,13.3 / ring 10,10 r 2.4",
    "polygon 2,10 ; 4.6,6.7 ; 7.8,5 ; 12.2,5 ; 15.4,6.7 ; 18,10 ; 15.4,13.3 ; 12.2,15 ; 7.8,15 ; "
    "4.6,13.3 / ring 10,10 r 2.4 / line 4,17 ; 16,3",
    "polygon 5,2.8 ; 11.8,2.8 ; 15,6 ; 15,17.2 ; 5,17.2 / line 7.5,13.5 ; 12.2,8.8 / line 8.8,8.6 "
    "; 12.4,8.6 ; 12.4,12.2",
    "box 2.5,3.5 to 17.5,16.5 / line 2.5,10 ; 17.5,10",
    "line 11.5,3.5 ; 16.5,3.5 ; 16.5,8.5 / line 16.2,3.8 ; 11.3,8.7 / line 8.5,16.5 ; 3.5,16.5 ; "
    "3.5,11.5 / line 3.8,16.2 ; 8.7,11.3",
    "line 11.5,3.8 ; 11.5,8.5 ; 16.2,8.5 / line 11.8,8.2 ; 16.5,3.5 / line 8.5,16.2 ; 8.5,11.5 ; "
    "3.8,11.5 / line 8.2,11.8 ; 3.5,16.5",
    "box 2,5 to 18,15 / dot 5.2,8.4 r 0.9 / dot 8.4,8.4 r 0.9 / dot 11.6,8.4 r 0.9 / dot 14.8,8.4 "
    "r 0.9 / line 6.2,11.9 ; 13.8,11.9",
    "line 4,5 ; 9,10 ; 4,15 / line 10.5,15.5 ; 16.5,15.5",
    "polygon 3.2,16.8 ; 4.2,12.8 ; 13.4,3.6 ; 16.4,6.6 ; 7.2,15.8 / line 11.4,5.6 ; 14.4,8.6",
    "polygon 10,3 ; 18,16.8 ; 2,16.8 / line 10,8.2 ; 10,12 / dot 10,14.4 r 0.95",
    "ring 10,10 r 7 / line 5.1,5.1 ; 14.9,14.9",
    "line 8,5.5 ; 12.5,10 ; 8,14.5",
    "line 8.5,6.5 ; 8.5,3.5 ; 17,3.5 ; 17,16.5 ; 8.5,16.5 ; 8.5,13.5 / line 2.5,10 ; 12.5,10 / "
    "line 9.7,7.2 ; 12.5,10 ; 9.7,12.8",
    "polygon 3,3.5 ; 10,3.5 ; 17.2,10.7 ; 10.7,17.2 ; 3,9.8 / ring 6.8,7.2 r 1.3",
    "box 2.5,3.5 to 17.5,16.5 / line 2.5,7.5 ; 17.5,7.5 / dot 5.2,5.5 r 0.8 / dot 7.8,5.5 r 0.8",
    "ring 10,10 r 7.5 / line 7.7,8 ; 8.2,6.6 ; 9.6,5.8 ; 11.2,6.1 ; 12.2,7.4 ; 11.9,8.9 ; "
    "10.2,10.2 ; 10,11.6 / dot 10,14 r 1",
};

// A new icon needs an entry at the same position here and in the geometry table. Too few entries
// still compile and leave empty strings at the end, while too many do not compile.
constexpr std::array<std::string_view, ICON_COUNT> ICON_NAMES = {
    "Machine",  "Terminal", "Screen",    "Folder",       "Files",     "File",        "People",
    "Shield",   "Activity", "Sliders",   "Plus",         "Close",     "Search",      "Refresh",
    "Download", "Upload",   "ArrowUp",   "SplitRight",   "Broadcast", "Copy",        "Trash",
    "Check",    "More",     "ArrowLeft", "ArrowRight",   "ChevronUp", "ChevronDown", "Eye",
    "EyeOff",   "OpenOut",  "SplitDown", "Expand",       "Collapse",  "Keyboard",    "Prompt",
    "Pencil",   "Warning",  "Blocked",   "ChevronRight", "Port",      "Tag",         "WebApp",
    "Help",
};

// One parsed primitive, still in grid units. A box holds two corners, a ring or dot its centre, a
// line or polygon its vertices; the radius stays 0 except for rings and dots.
struct GridShape {
  RecordingPainter::Shape shape = RecordingPainter::Shape::Line;
  std::vector<ImVec2> points;
  float radius = 0.0f;
};

// Removes spaces only, and returns a view into the same characters, so the source text must
// outlive the result.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

float number(std::string_view text) {
  text = trimmed(text);
  float value = 0.0f;
  // from_chars accepts no leading spaces, hence the trimming above. It ignores the locale, so
  // "3.5" reads the same where a comma is the decimal sign, and on failure the value stays 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

ImVec2 point(std::string_view text) {
  // "9.2,7" gives x 9.2 and y 7. Without a comma, npos + 1 wraps to 0 and both coordinates take
  // the whole text.
  const std::size_t comma = text.find(',');
  return {number(text.substr(0, comma)), number(text.substr(comma + 1))};
}

// Splits `text` at every `separator`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // "5,5 ; 9,10" split at ";" gives "5,5" and "9,10". There is at least one part, even for empty
  // text.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    // When no separator is left, `at` is npos and the oversized length is cut by substr to the end
    // of the text.
    parts.push_back(trimmed(text.substr(start, at - start)));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + separator.size();
  }
}

// Reads the first word as the kind and the rest as its operands. "dot 6,6.25 r 0.9" becomes a Dot
// with centre (6, 6.25) and radius 0.9.
GridShape parse_shape(std::string_view text) {
  using Shape = RecordingPainter::Shape;
  const std::size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  const std::string_view rest = text.substr(space + 1);
  GridShape shape;
  if (word == "box") {
    shape.shape = Shape::Box;
    for (std::string_view corner : split(rest, " to ")) {
      shape.points.push_back(point(corner));
    }
  } else if (word == "ring" || word == "dot") {
    shape.shape = word == "ring" ? Shape::Ring : Shape::Dot;
    // Entries for rings and dots must contain " r " with spaces around it, because the second part
    // is read without checking that it exists.
    const auto parts = split(rest, " r ");
    shape.points.push_back(point(parts[0]));
    shape.radius = number(parts[1]);
  } else {
    // Any word not matched above ends up here, and all but "polygon" are taken as an open line.
    shape.shape = word == "polygon" ? Shape::Polygon : Shape::Line;
    for (std::string_view at : split(rest, ";")) {
      shape.points.push_back(point(at));
    }
  }
  return shape;
}

// The caller must pass a kind below ICON_COUNT, as paint_icon ensures. The returned reference
// stays valid because the table is static.
const std::vector<GridShape>& shapes_of(IconKind kind) {
  // A function-local static is initialised once, on the first call, and the language makes other
  // threads wait for it. Later paints only index the finished array.
  static const std::array<std::vector<GridShape>, ICON_COUNT> parsed = [] {
    std::array<std::vector<GridShape>, ICON_COUNT> all;
    for (std::size_t i = 0; i < ICON_COUNT; ++i) {
      for (std::string_view part : split(ICON_GEOMETRY[i], "/")) {
        all[i].push_back(parse_shape(part));
      }
    }
    return all;
  }();
  return parsed[static_cast<std::size_t>(kind)];
}

// A whole number of points, halves away from zero, within 0..255.
float rounded_corner(float radius) {
  return std::clamp(std::round(radius), 0.0f, 255.0f);
}

} // namespace

std::string_view icon_name(IconKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the table gets the text "none" and does not read past the array.
  return index < ICON_COUNT ? ICON_NAMES[index] : std::string_view("none");
}

// Fits the icon into the largest centred square of the rectangle and paints its shapes in table
// order, so later ones lie on top.
void paint_icon(IconPainter& painter, ImVec2 min, ImVec2 max, IconKind kind, Colour colour) {
  using Shape = RecordingPainter::Shape;
  // Guards the unchecked index in shapes_of; an unknown kind paints nothing.
  if (static_cast<std::size_t>(kind) >= ICON_COUNT) {
    return;
  }
  const float w = max.x - min.x;
  const float h = max.y - min.y;
  // If one dimension is not a number, the other is used alone, since std::min gives no dependable
  // answer with NaN.
  float side = std::isnan(w) ? h : std::isnan(h) ? w : std::min(w, h);
  const float u = side / 20.0f;
  // Centres the square: a rectangle from (0, 0) to (40, 20) has side 20 and u 1, so the grid
  // starts at (10, 0).
  const ImVec2 corner((min.x + max.x) / 2 - 10 * u, (min.y + max.y) / 2 - 10 * u);
  auto at = [&](ImVec2 grid) {
    return ImVec2(corner.x + grid.x * u, corner.y + grid.y * u);
  };
  // The stroke is 1.5 grid units wide, but a unit counts as at least 0.75 so small icons stay
  // legible. At side 20 the width is 1.5; at side 10 it is 1.125, not 0.75.
  float width = std::max(u, 0.75f) * 1.5f;
  // Written as a negated comparison so that NaN is caught too. A fully transparent colour also
  // gets width 0, though the shapes still reach the painter.
  if (!(width > 0.0f) || colour.a == 0) {
    width = 0.0f;
  }
  // At side 16, u is 0.8: Machine's 1.2 rounds to 1, while the other icons' 1.6 rounds to 2.
  const float rounding = rounded_corner((kind == IconKind::Machine ? 1.5f : 2.0f) * u);
  std::vector<ImVec2> points;
  for (const GridShape& shape : shapes_of(kind)) {
    // The buffer is reused for each shape, so a painter that keeps the points must copy them.
    points.clear();
    for (ImVec2 grid : shape.points) {
      points.push_back(at(grid));
    }
    switch (shape.shape) {
    case Shape::Line:
    case Shape::Polygon:
      painter.polyline(points, shape.shape == Shape::Polygon, colour, width);
      break;
    case Shape::Ring:
      painter.ring(points[0], shape.radius * u, colour, width);
      // The centre is already mapped by `at`, but the radius is still in grid units and needs
      // scaling here.
      break;
    case Shape::Dot:
      painter.dot(points[0], shape.radius * u, colour);
      break;
    case Shape::Box:
      // The rounding is passed as it is, having been scaled before the loop.
      painter.rounded_box(points[0], points[1], rounding, colour, width);
      break;
    }
  }
}

// Wraps the draw list for the length of this call, so on-screen and recorded icons go through the
// same geometry code.
void paint_icon(ImDrawList& list, ImVec2 min, ImVec2 max, IconKind kind, Colour colour) {
  DrawListPainter painter(list);
  paint_icon(painter, min, max, kind, colour);
}

void DrawListPainter::polyline(std::span<const ImVec2> points, bool closed, Colour colour,
                               float width) {
  // The closed flag makes ImGui join the last point to the first, so polygon entries need not
  // repeat their starting point.
  list_.AddPolyline(points.data(), static_cast<int>(points.size()), to_imgui(colour),
                    closed ? ImDrawFlags_Closed : ImDrawFlags_None, width);
}

void DrawListPainter::ring(ImVec2 centre, float radius, Colour colour, float width) {
  detail::stroke_circle(list_, centre, radius, colour, width);
}

void DrawListPainter::dot(ImVec2 centre, float radius, Colour colour) {
  list_.AddCircleFilled(centre, radius, to_imgui(colour));
}

void DrawListPainter::rounded_box(ImVec2 min, ImVec2 max, float rounding, Colour colour,
                                  float width) {
  // Centred on the box, unlike ImGui's AddRect, which draws half a point inside.
  list_.PathRect(min, max, rounding);
  // PathStroke also clears the path, so the next shape starts from an empty one.
  list_.PathStroke(to_imgui(colour), ImDrawFlags_Closed, width);
}

void RecordingPainter::polyline(std::span<const ImVec2> points, bool closed, Colour colour,
                                float width) {
  // Copies the points out of the span, which refers to the caller's buffer. The two zeros are the
  // radius and rounding, which a line does not have.
  primitives.push_back({closed ? Shape::Polygon : Shape::Line,
                        std::vector<ImVec2>(points.begin(), points.end()), 0, 0, width, colour});
}

void RecordingPainter::ring(ImVec2 centre, float radius, Colour colour, float width) {
  primitives.push_back({Shape::Ring, {centre}, radius, 0, width, colour});
}

void RecordingPainter::dot(ImVec2 centre, float radius, Colour colour) {
  // A dot is filled, so its stroke width is recorded as 0.
  primitives.push_back({Shape::Dot, {centre}, radius, 0, 0, colour});
}

void RecordingPainter::rounded_box(ImVec2 min, ImVec2 max, float rounding, Colour colour,
                                   float width) {
  // The two corners are stored as the points, with radius 0; boxes are the only shape recorded
  // with a rounding.
  primitives.push_back({Shape::Box, {min, max}, 0, rounding, width, colour});
}

} // namespace quorvel::desktop::kit
