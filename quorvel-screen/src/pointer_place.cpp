#include "quorvel/screen/pointer_place.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace quorvel::screen {
namespace {

using proto::CursorShape;

// Names of the X cursor font and of the common cursor themes.
constexpr std::array<std::pair<std::string_view, CursorShape>, 44> NAMED_SHAPES{{
    {"xterm", CursorShape::Text},
    {"text", CursorShape::Text},
    {"ibeam", CursorShape::Text},
    {"vertical-text", CursorShape::Text},
    {"hand1", CursorShape::Hand},
    {"hand2", CursorShape::Hand},
    {"hand", CursorShape::Hand},
    {"pointer", CursorShape::Hand},
    {"pointing_hand", CursorShape::Hand},
    {"watch", CursorShape::Wait},
    {"wait", CursorShape::Wait},
    {"progress", CursorShape::Wait},
    {"left_ptr_watch", CursorShape::Wait},
    {"half-busy", CursorShape::Wait},
    {"sb_h_double_arrow", CursorShape::ResizeWestEast},
    {"h_double_arrow", CursorShape::ResizeWestEast},
    {"ew-resize", CursorShape::ResizeWestEast},
    {"col-resize", CursorShape::ResizeWestEast},
    {"size_hor", CursorShape::ResizeWestEast},
    {"left_side", CursorShape::ResizeWestEast},
    {"right_side", CursorShape::ResizeWestEast},
    {"sb_v_double_arrow", CursorShape::ResizeNorthSouth},
    {"v_double_arrow", CursorShape::ResizeNorthSouth},
    {"ns-resize", CursorShape::ResizeNorthSouth},
    {"row-resize", CursorShape::ResizeNorthSouth},
    {"size_ver", CursorShape::ResizeNorthSouth},
    {"top_side", CursorShape::ResizeNorthSouth},
    {"bottom_side", CursorShape::ResizeNorthSouth},
    {"nwse-resize", CursorShape::ResizeNorthWestSouthEast},
    {"size_fdiag", CursorShape::ResizeNorthWestSouthEast},
    {"top_left_corner", CursorShape::ResizeNorthWestSouthEast},
    {"bottom_right_corner", CursorShape::ResizeNorthWestSouthEast},
    {"bd_double_arrow", CursorShape::ResizeNorthWestSouthEast},
    {"nesw-resize", CursorShape::ResizeNorthEastSouthWest},
    {"size_bdiag", CursorShape::ResizeNorthEastSouthWest},
    {"top_right_corner", CursorShape::ResizeNorthEastSouthWest},
    {"bottom_left_corner", CursorShape::ResizeNorthEastSouthWest},
    {"fd_double_arrow", CursorShape::ResizeNorthEastSouthWest},
    {"fleur", CursorShape::Move},
    {"move", CursorShape::Move},
    {"all-scroll", CursorShape::Move},
    {"crosshair", CursorShape::Crosshair},
    {"cross", CursorShape::Crosshair},
    {"tcross", CursorShape::Crosshair},
}};

std::optional<std::uint16_t> scaled(std::int32_t pixel, std::int32_t edge, std::uint32_t side) {
  const std::int64_t offset = std::int64_t{pixel} - edge;
  if (offset < 0 || offset >= std::int64_t{side}) {
    return std::nullopt;
  }
  const std::int64_t span = std::max<std::int64_t>(side, 2) - 1;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(
      offset * proto::SCREEN_POSITION_MAX / span, proto::SCREEN_POSITION_MAX));
}

} // namespace

proto::CursorShape cursor_shape_of(std::string_view name) {
  for (const auto& [known, shape] : NAMED_SHAPES) {
    if (known == name) {
      return shape;
    }
  }
  return CursorShape::Arrow;
}

std::optional<proto::ScreenMessage::Cursor> cursor_on(const sys::DisplayMonitor& monitor,
                                                      const sys::PointerState& pointer) {
  auto x = scaled(pointer.x, monitor.left, monitor.width);
  auto y = scaled(pointer.y, monitor.top, monitor.height);
  if (!x || !y) {
    return std::nullopt;
  }
  const CursorShape shape =
      pointer.visible ? cursor_shape_of(pointer.shape_name) : CursorShape::Hidden;
  return proto::ScreenMessage::Cursor{*x, *y, shape};
}

} // namespace quorvel::screen
