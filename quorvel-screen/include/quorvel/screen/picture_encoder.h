#pragma once
// Packing the changed rectangles of a picture as JPEG images: blue-green-red pixels whose
// fourth byte is ignored, without chroma subsampling. A picture of several rectangles is
// encoded by up to four short-lived threads, each taking the next rectangle, so the order
// of the parts is not fixed.

#include "quorvel/screen/picture_changes.h"

#include "quorvel/proto/screen_messages.h"

#include "quorvel/base/error.h"

#include <vector>

namespace quorvel::screen {

inline constexpr std::size_t MAX_ENCODING_THREADS = 4;
inline constexpr std::string_view PACKING_FAILED_TEXT = "packing the picture failed";
inline constexpr std::string_view SIDE_TOO_LONG_TEXT = "a side of {} pixels is too long for JPEG";

// One part per rectangle of `picture` at `quality` (1 to 100). Fails with the encoder's
// error, SIDE_TOO_LONG_TEXT for a side of 65536 pixels or more, or PACKING_FAILED_TEXT.
base::Result<std::vector<proto::ScreenMessage::Part>>
encode_parts(const Picture& picture, const std::vector<Rectangle>& rectangles, int quality);

} // namespace quorvel::screen
