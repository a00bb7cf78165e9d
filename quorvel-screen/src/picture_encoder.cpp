#include "quorvel/screen/picture_encoder.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::screen {
namespace {

constexpr std::uint32_t MAX_JPEG_SIDE = 65535;

struct CompressorCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

base::Result<proto::ScreenMessage::Part> encode_one(void* compressor, const Picture& picture,
                                                    const Rectangle& area, int quality,
                                                    std::vector<std::uint8_t>& rows) {
  for (std::uint32_t side : {area.width, area.height}) {
    if (side > MAX_JPEG_SIDE) {
      return base::Error(fmt::format(fmt::runtime(SIDE_TOO_LONG_TEXT), side));
    }
  }
  const std::size_t row_bytes = std::size_t{area.width} * 4;
  rows.resize(row_bytes * area.height);
  for (std::uint32_t y = 0; y < area.height; ++y) {
    std::memcpy(rows.data() + y * row_bytes,
                picture.pixels.data() + (area.y + y) * picture.row_bytes() + area.x * 4, row_bytes);
  }
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor, rows.data(), static_cast<int>(area.width),
                                 static_cast<int>(row_bytes), static_cast<int>(area.height),
                                 TJPF_BGRX, &jpeg, &size, TJSAMP_444, quality, TJFLAG_FASTDCT);
  if (failed != 0) {
    std::string text = tjGetErrorStr2(compressor);
    tjFree(jpeg);
    return base::Error(std::move(text));
  }
  proto::ScreenMessage::Part part{static_cast<std::uint16_t>(area.x),
                                  static_cast<std::uint16_t>(area.y),
                                  std::vector<std::uint8_t>(jpeg, jpeg + size)};
  tjFree(jpeg);
  return part;
}

// Encodes rectangles taken from `next` until none is left or one fails.
struct Worker {
  const Picture& picture;
  const std::vector<Rectangle>& rectangles;
  int quality;
  std::atomic<std::size_t>& next;
  std::vector<proto::ScreenMessage::Part> parts;
  std::optional<base::Error> failure;

  void run() {
    try {
      std::unique_ptr<void, CompressorCloser> compressor(tjInitCompress());
      if (!compressor) {
        failure = base::Error(tjGetErrorStr2(nullptr));
        return;
      }
      std::vector<std::uint8_t> rows;
      for (std::size_t i = next++; i < rectangles.size(); i = next++) {
        auto part = encode_one(compressor.get(), picture, rectangles[i], quality, rows);
        if (!part) {
          failure = std::move(part.error());
          next = rectangles.size();
          return;
        }
        parts.push_back(std::move(*part));
      }
    } catch (const std::exception&) {
      failure = base::Error(std::string(PACKING_FAILED_TEXT));
      next = rectangles.size();
    }
  }
};

} // namespace

base::Result<std::vector<proto::ScreenMessage::Part>>
encode_parts(const Picture& picture, const std::vector<Rectangle>& rectangles, int quality) {
  std::atomic<std::size_t> next{0};
  const std::size_t count = std::min(rectangles.size(), MAX_ENCODING_THREADS);
  std::vector<Worker> workers;
  workers.reserve(std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    workers.push_back(Worker{picture, rectangles, quality, next, {}, {}});
  }
  if (count <= 1) {
    workers.front().run();
  } else {
    std::vector<std::thread> threads;
    try {
      for (Worker& worker : workers) {
        threads.emplace_back([&worker] { worker.run(); });
      }
    } catch (const std::exception&) {
      next = rectangles.size();
      for (std::thread& thread : threads) {
        thread.join();
      }
      return base::Error(std::string(PACKING_FAILED_TEXT));
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  std::vector<proto::ScreenMessage::Part> parts;
  parts.reserve(rectangles.size());
  for (Worker& worker : workers) {
    if (worker.failure) {
      return std::move(*worker.failure);
    }
    std::move(worker.parts.begin(), worker.parts.end(), std::back_inserter(parts));
  }
  return parts;
}

} // namespace quorvel::screen
