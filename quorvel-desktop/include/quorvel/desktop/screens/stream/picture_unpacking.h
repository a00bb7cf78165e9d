#pragma once
// The JPEG parts of one frame of a machine's screen turned into RGBA pictures, at most four at
// a time. Blocking: the stream runs `unpack_frame` on the app's blocking pool and awaits it.
//
//     [FramePart] -> chunks of ceil(n/4) -> one thread (and one decoder) each -> [PicturePart]

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::size_t MAX_UNPACK_THREADS = 4;

inline constexpr std::string_view NO_SIZE_TEXT = "no size";
inline constexpr std::string_view PART_DOES_NOT_FIT_TEXT = "a part does not fit";
inline constexpr std::string_view UNPACKING_FAILED_TEXT = "unpacking failed";

// One JPEG picture of a frame, whose top-left pixel goes to (x, y) of the machine's picture.
struct FramePart {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  base::Bytes data;
};

// An unpacked part: `width` × `height` pixels of R, G, B, A (always 255), row by row.
struct PicturePart {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes rgba;
  friend bool operator==(const PicturePart&, const PicturePart&) = default;
};

// How many parts each unpacking thread takes, in order: ceil(n/4) each, the last one fewer.
std::vector<std::size_t> unpack_chunk_sizes(std::size_t parts);

// Unpacks one part that must fit in the room the picture leaves right of `x` and below `y`.
base::Result<PicturePart> unpack_part(std::uint32_t x, std::uint32_t y, base::ByteView data,
                                      std::uint32_t width, std::uint32_t height);

// Every part in order, or the error of the first chunk that failed.
base::Result<std::vector<PicturePart>> unpack_frame(std::vector<FramePart> parts,
                                                    std::uint32_t width, std::uint32_t height);

} // namespace quorvel::desktop
