#pragma once
// Pictures as the bytes of PNG files and back: 8-bit RGBA pixels with their rows from the top.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

namespace quorvel::desktop {

// A PNG larger than this many pixels a side is refused before its pixels are read.
inline constexpr int MAX_PNG_SIDE = 4096;

struct RgbaPicture {
  int width = 0;
  int height = 0;
  // width × height × 4 bytes, rows from the top.
  base::Bytes pixels;
};

// `width` × `height` RGBA pixels as a PNG file's bytes.
base::Result<base::Bytes> encode_png(int width, int height, base::ByteView rgba);

// The picture of a PNG file's bytes, whatever its colour type, as RGBA. Fails with the decoder's
// text when the bytes are not one whole PNG, or when a side is above MAX_PNG_SIDE.
base::Result<RgbaPicture> decode_png(base::ByteView png);

} // namespace quorvel::desktop
