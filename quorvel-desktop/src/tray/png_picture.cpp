#include "quorvel/desktop/tray/png_picture.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace quorvel::desktop {
namespace {

using SpngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

base::Error png_failure(int code) {
  return base::Error(spng_strerror(code), base::ErrorKind::Other);
}

} // namespace

base::Result<base::Bytes> encode_png(int width, int height, base::ByteView rgba) {
  const SpngContext context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!context) {
    return base::Error("encoding a picture: out of memory");
  }
  spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int failed = spng_set_ihdr(context.get(), &header); failed != 0) {
    return png_failure(failed).context("encoding a picture");
  }
  if (int failed = spng_encode_image(context.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG,
                                     SPNG_ENCODE_FINALIZE);
      failed != 0) {
    return png_failure(failed).context("encoding a picture");
  }
  std::size_t size = 0;
  int failed = 0;
  void* bytes = spng_get_png_buffer(context.get(), &size, &failed);
  if (bytes == nullptr) {
    return png_failure(failed).context("encoding a picture");
  }
  base::Bytes png(static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes) + size);
  std::free(bytes);
  return png;
}

base::Result<RgbaPicture> decode_png(base::ByteView png) {
  const SpngContext context(spng_ctx_new(0), spng_ctx_free);
  if (!context) {
    return base::Error("out of memory");
  }
  spng_set_image_limits(context.get(), MAX_PNG_SIDE, MAX_PNG_SIDE);
  if (int failed = spng_set_png_buffer(context.get(), png.data(), png.size()); failed != 0) {
    return png_failure(failed);
  }
  spng_ihdr header{};
  if (int failed = spng_get_ihdr(context.get(), &header); failed != 0) {
    return png_failure(failed);
  }
  std::size_t size = 0;
  if (int failed = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size); failed != 0) {
    return png_failure(failed);
  }
  RgbaPicture picture{static_cast<int>(header.width), static_cast<int>(header.height),
                      base::Bytes(size)};
  if (int failed = spng_decode_image(context.get(), picture.pixels.data(), size, SPNG_FMT_RGBA8,
                                     SPNG_DECODE_TRNS);
      failed != 0) {
    return png_failure(failed);
  }
  return picture;
}

} // namespace quorvel::desktop
