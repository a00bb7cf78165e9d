// A full-screen change at 1920 by 1080: finding the changed blocks and packing them as JPEG,
// as the capture loop does for each picture (frames per second and bytes per picture). The
// whole way from taking the picture on an X screen is measured by the end-to-end benchmarks,
// which start a screen of their own (tests/screen_capture_bench.cpp).

#include "quorvel/screen/picture_changes.h"
#include "quorvel/screen/picture_encoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace quorvel::screen {
namespace {

constexpr std::uint32_t WIDTH = 1920;
constexpr std::uint32_t HEIGHT = 1080;

// Gradients with fine detail, like a desktop with windows and text; `seed` shifts them so
// that every block differs between two pictures.
Picture desktop_like(std::uint32_t seed) {
  Picture picture{WIDTH, HEIGHT, std::vector<std::uint8_t>(std::size_t{WIDTH} * HEIGHT * 4)};
  std::uint32_t noise = 2463534242u + seed;
  for (std::uint32_t y = 0; y < HEIGHT; ++y) {
    for (std::uint32_t x = 0; x < WIDTH; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * WIDTH + x) * 4];
      const bool text = (noise & 0x1f) == 0;
      pixel[0] = static_cast<std::uint8_t>(text ? 20 : (x + seed) / 8);
      pixel[1] = static_cast<std::uint8_t>(text ? 20 : (y + seed) / 5);
      pixel[2] = static_cast<std::uint8_t>(text ? 20 : 128 + seed);
    }
  }
  return picture;
}

void BM_FullScreenChange(benchmark::State& state) {
  const Picture pictures[2] = {desktop_like(0), desktop_like(7)};
  KeptPicture kept;
  std::size_t bytes = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto rectangles = kept.take_changes(pictures[frames % 2], 70);
    auto parts = encode_parts(kept.picture(), rectangles, 70);
    if (!parts) {
      state.SkipWithError("encoding failed");
      return;
    }
    for (const auto& part : *parts) {
      bytes += part.jpeg.size();
    }
    ++frames;
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_FullScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvel::screen
