#pragma once
// The pointer as the viewer sees it: its shape from the name the cursor theme gives it, and
// its place on the shown monitor scaled to 0..65535.

#include "quorvel/proto/screen_messages.h"

#include "quorvel/sys/screen_capture.h"

#include <optional>
#include <string_view>

namespace quorvel::screen {

// The shape of a named X cursor; names that are none of the known ones are `Arrow`.
proto::CursorShape cursor_shape_of(std::string_view name);

// The `Cursor` message for `pointer` on `monitor`, or none when the pointer lies outside it.
// A position is (pixel - edge) * 65535 / (max(side, 2) - 1), capped at 65535.
std::optional<proto::ScreenMessage::Cursor> cursor_on(const sys::DisplayMonitor& monitor,
                                                      const sys::PointerState& pointer);

} // namespace quorvel::screen
