#pragma once
// The app's icons: 43 pictures drawn as vector strokes on a 20 × 20 grid, so that they scale
// with the text and take any colour. `paint_icon` places the grid in a rect and hands its
// primitives to a painter: the ImDrawList painter draws them, the recording painter keeps them
// for tests to read back.

#include "quorvel/desktop/kit/palette.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::desktop::kit {

enum class IconKind : std::uint8_t {
  Machine = 0,
  Terminal = 1,
  Screen = 2,
  Folder = 3,
  Files = 4,
  File = 5,
  People = 6,
  Shield = 7,
  Activity = 8,
  Sliders = 9,
  Plus = 10,
  Close = 11,
  Search = 12,
  Refresh = 13,
  Download = 14,
  Upload = 15,
  ArrowUp = 16,
  SplitRight = 17,
  Broadcast = 18,
  Copy = 19,
  Trash = 20,
  Check = 21,
  More = 22,
  ArrowLeft = 23,
  ArrowRight = 24,
  ChevronUp = 25,
  ChevronDown = 26,
  Eye = 27,
  EyeOff = 28,
  OpenOut = 29,
  SplitDown = 30,
  Expand = 31,
  Collapse = 32,
  Keyboard = 33,
  Prompt = 34,
  Pencil = 35,
  Warning = 36,
  Blocked = 37,
  ChevronRight = 38,
  Port = 39,
  Tag = 40,
  WebApp = 41,
  Help = 42,
};

inline constexpr std::size_t ICON_COUNT = 43;
// Where an icon is optional (filled buttons): none.
inline constexpr IconKind NO_ICON = static_cast<IconKind>(255);

// The icon's name as the code spells it ("Machine").
std::string_view icon_name(IconKind kind);

// What icons are made of, in rect coordinates.
class IconPainter {
public:
  virtual ~IconPainter() = default;
  // An open or closed line through the points, `width` wide.
  virtual void polyline(std::span<const ImVec2> points, bool closed, Colour colour,
                        float width) = 0;
  virtual void ring(ImVec2 centre, float radius, Colour colour, float width) = 0;
  virtual void dot(ImVec2 centre, float radius, Colour colour) = 0;
  virtual void rounded_box(ImVec2 min, ImVec2 max, float rounding, Colour colour, float width) = 0;
};

class DrawListPainter final : public IconPainter {
public:
  explicit DrawListPainter(ImDrawList& list) : list_(list) {}
  void polyline(std::span<const ImVec2> points, bool closed, Colour colour, float width) override;
  void ring(ImVec2 centre, float radius, Colour colour, float width) override;
  void dot(ImVec2 centre, float radius, Colour colour) override;
  void rounded_box(ImVec2 min, ImVec2 max, float rounding, Colour colour, float width) override;

private:
  ImDrawList& list_;
};

class RecordingPainter final : public IconPainter {
public:
  enum class Shape { Line, Polygon, Ring, Dot, Box };
  struct Primitive {
    Shape shape = Shape::Line;
    // The line's or polygon's points, the centre of a ring or dot, a box's two corners.
    std::vector<ImVec2> points;
    float radius = 0.0f;   // rings and dots
    float rounding = 0.0f; // boxes
    float width = 0.0f;    // outlines
    Colour colour;
  };

  void polyline(std::span<const ImVec2> points, bool closed, Colour colour, float width) override;
  void ring(ImVec2 centre, float radius, Colour colour, float width) override;
  void dot(ImVec2 centre, float radius, Colour colour) override;
  void rounded_box(ImVec2 min, ImVec2 max, float rounding, Colour colour, float width) override;

  std::vector<Primitive> primitives;
};

// Paints `kind` (never NO_ICON) into the rect from `min` to `max`: the grid is the largest
// square centred in it, and outlines are max(unit, 0.75) × 1.5 wide.
void paint_icon(IconPainter& painter, ImVec2 min, ImVec2 max, IconKind kind, Colour colour);
void paint_icon(ImDrawList& list, ImVec2 min, ImVec2 max, IconKind kind, Colour colour);

} // namespace quorvel::desktop::kit
