/*
 * Turns the JPEG parts of one screen frame into RGBA pictures. The parts are cut into contiguous
 * chunks, each chunk is decoded on its own thread with its own decoder, and the results are joined
 * in the order the parts came in. One bad part fails the whole frame, and the error returned is
 * that of the earliest failing chunk. The caller is blocked until the last thread is done, so a
 * frame belongs on a thread that may block.
 */
#include "quorvel/desktop/screens/stream/picture_unpacking.h"

#include <turbojpeg.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace quorvel::desktop {

namespace {

// One decoder per thread: a tjhandle is not to be shared.
class Decoder {
public:
  Decoder() : handle_(tjInitDecompress()) {}
  ~Decoder() {
    if (handle_ != nullptr) {
      tjDestroy(handle_);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  base::Result<PicturePart> unpack(std::uint32_t x, std::uint32_t y, base::ByteView data,
                                   std::uint32_t width, std::uint32_t height) {
    if (handle_ == nullptr) {
      return base::Error(std::string(tjGetErrorStr2(nullptr)), base::ErrorKind::Other);
    }
    // A corner on or past the edge leaves 0 room instead of wrapping the unsigned subtraction, and
    // then no decoded size fits. With width 1920, x = 1900 leaves 20 columns and x = 2000 leaves
    // none.
    const std::uint32_t room_w = x < width ? width - x : 0;
    const std::uint32_t room_h = y < height ? height - y : 0;
    // The header first: a part larger than its room is refused before any pixel is decoded.
    int decoded_w = 0;
    int decoded_h = 0;
    int subsampling = 0;
    int colorspace = 0;
    auto* bytes = const_cast<unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(handle_, bytes, size, &decoded_w, &decoded_h, &subsampling,
                            &colorspace) != 0) {
      return decoder_error();
    }
    // The sizes are signed: this check has to come before the casts below, which would turn a
    // negative size into a huge one.
    if (decoded_w <= 0 || decoded_h <= 0) {
      return base::Error(std::string(NO_SIZE_TEXT), base::ErrorKind::InvalidData);
    }
    if (static_cast<std::uint32_t>(decoded_w) > room_w ||
        static_cast<std::uint32_t>(decoded_h) > room_h) {
      return base::Error(std::string(PART_DOES_NOT_FIT_TEXT), base::ErrorKind::InvalidData);
    }
    PicturePart part{
        x, y, static_cast<std::uint32_t>(decoded_w), static_cast<std::uint32_t>(decoded_h), {}};
    // The first factor is a size_t, so the product is not computed in 32 bits. Four bytes a pixel
    // without row padding match the pitch of 0 given to tjDecompress2: 64 x 32 pixels take 8192
    // bytes.
    part.rgba.resize(std::size_t{part.width} * part.height * 4);
    // Straight to RGBA, whose alpha the decoder sets to 255; the scan limit keeps a crafted
    // progressive picture from taking minutes.
    if (tjDecompress2(handle_, bytes, size, part.rgba.data(), decoded_w, 0, decoded_h, TJPF_RGBA,
                      TJFLAG_LIMITSCANS) != 0) {
      return decoder_error();
    }
    return part;
  }

private:
  base::Error decoder_error() const {
    return base::Error(std::string(tjGetErrorStr2(handle_)), base::ErrorKind::InvalidData);
  }

  tjhandle handle_;
};

using Chunk = base::Result<std::vector<PicturePart>>;

Chunk unpack_chunk(std::span<const FramePart> parts, std::uint32_t width, std::uint32_t height) {
  Decoder decoder;
  std::vector<PicturePart> unpacked;
  unpacked.reserve(parts.size());
  for (const FramePart& part : parts) {
    auto picture = decoder.unpack(part.x, part.y, part.data, width, height);
    // The first bad part ends the chunk, and the pictures unpacked before it are dropped.
    if (!picture) {
      return std::move(picture.error());
    }
    unpacked.push_back(std::move(*picture));
  }
  return unpacked;
}

} // namespace

std::vector<std::size_t> unpack_chunk_sizes(std::size_t parts) {
  std::vector<std::size_t> sizes;
  if (parts == 0) {
    return sizes;
  }
  // Division rounded up, so there are never more chunks than MAX_UNPACK_THREADS. With a limit of
  // 4, 10 parts give sizes 3, 3, 3, 1, and 5 parts give 2, 2, 1, which is only three threads.
  const std::size_t chunk = (parts + MAX_UNPACK_THREADS - 1) / MAX_UNPACK_THREADS;
  for (std::size_t start = 0; start < parts; start += chunk) {
    sizes.push_back(std::min(chunk, parts - start));
  }
  return sizes;
}

base::Result<PicturePart> unpack_part(std::uint32_t x, std::uint32_t y, base::ByteView data,
                                      std::uint32_t width, std::uint32_t height) {
  Decoder decoder;
  return decoder.unpack(x, y, data, width, height);
}

base::Result<std::vector<PicturePart>> unpack_frame(std::vector<FramePart> parts,
                                                    std::uint32_t width, std::uint32_t height) {
  // A single part gains nothing from a thread of its own; no parts at all give an empty list, not
  // an error.
  if (parts.size() <= 1) {
    return unpack_chunk(parts, width, height);
  }
  const std::vector<std::size_t> sizes = unpack_chunk_sizes(parts.size());
  // Sized before the first thread starts and not resized after, because each thread keeps a
  // pointer to its slot. No two threads share a slot, so no lock is needed.
  std::vector<std::optional<Chunk>> results(sizes.size());
  {
    // Every thread is joined before the scope ends, also when an earlier chunk failed.
    std::vector<std::jthread> threads;
    threads.reserve(sizes.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The span only borrows from `parts`, which this function owns and which outlives the
      // threads.
      const std::span<const FramePart> chunk(parts.data() + start, sizes[i]);
      start += sizes[i];
      threads.emplace_back([chunk, width, height, slot = &results[i]] {
        // An exception that left the thread's function would terminate the process.
        try {
          slot->emplace(unpack_chunk(chunk, width, height));
        } catch (...) {
          // The slot stays empty, which is told as "unpacking failed" below.
          slot->reset();
        }
      });
    }
  }
  std::vector<PicturePart> unpacked;
  unpacked.reserve(parts.size());
  for (auto& result : results) {
    // Two layers are checked: an empty slot means the thread threw, while an error inside a filled
    // slot is the decoder's own and is passed on.
    if (!result) {
      return base::Error(std::string(UNPACKING_FAILED_TEXT), base::ErrorKind::Other);
    }
    if (!*result) {
      return std::move(result->error());
    }
    for (PicturePart& part : **result) {
      unpacked.push_back(std::move(part));
    }
  }
  return unpacked;
}

} // namespace quorvel::desktop
