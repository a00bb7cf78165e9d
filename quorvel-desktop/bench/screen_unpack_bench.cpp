// screen_unpack_fps_1080p: frames per second that unpacking turns out for a full 1920x1080
// change in the shape the machine's helper sends (four parts of 1920x256 and one of 1920x56,
// quality 70, 4:4:4, a desktop-like picture).
// screen_unpack_parallel_vs_one: a frame of 16 equal parts through `unpack_frame` against the
// same parts unpacked one after another on one thread, interleaved so both meet the same load.

#include "quorvel/desktop/screens/stream/picture_unpacking.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorvel::desktop {
namespace {

// Flat window colours, a gradient wallpaper and lines of "text": what a desktop looks like to
// the encoder.
std::vector<unsigned char> desktop_rgb(int width, int height, int top) {
  // Three bytes a pixel with no padding between rows. The cast comes first so that the whole
  // product is computed in size_t.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The row within the whole picture, not the strip: the first row of a strip at top 256 is
      // row 256, so the pattern runs on across strips instead of starting again in each.
      const int row = top + y;
      unsigned char* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const bool window = x > 200 && x < 1400 && row > 100 && row < 900;
      // Of every 18 rows, 11 carry text and 7 are the gap between lines; of every 90 columns the
      // last 20 stay blank.
      const bool text = window && row % 18 < 11 && (x * 7 + row * 3) % 11 < 5 && x % 90 < 70;
      if (text) {
        pixel[0] = pixel[1] = pixel[2] = 30;
      } else if (window) {
        pixel[0] = pixel[1] = pixel[2] = 245;
      } else {
        // Neither channel wraps at 1920x1080: the largest values are 40 + 1079 / 8 = 174 and 60 +
        // 1919 / 16 = 179.
        pixel[0] = static_cast<unsigned char>(40 + row / 8);
        pixel[1] = static_cast<unsigned char>(60 + x / 16);
        pixel[2] = 150;
      }
    }
  }
  return rgb;
}

FramePart encoded(int width, int height, int top) {
  std::vector<unsigned char> rgb = desktop_rgb(width, height, top);
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null, TurboJPEG allocates the buffer itself. The pitch of 0 stands for tightly packed
  // rows, as desktop_rgb makes them.
  if (tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 70,
                  0) != 0) {
    std::abort();
  }
  // The bytes are copied into the part before tjFree releases the encoder's buffer.
  FramePart part{0, static_cast<std::uint16_t>(top), base::Bytes(out, out + size)};
  tjFree(out);
  tjDestroy(encoder);
  return part;
}

// Stacks full-width strips from the top down: heights 256, 256, 256, 256 and 56 start at 0, 256,
// 512, 768 and 1024. Their sum has to match the frame height the caller passes to unpack_frame.
std::vector<FramePart> strips(int width, const std::vector<int>& heights) {
  std::vector<FramePart> parts;
  int top = 0;
  for (int height : heights) {
    parts.push_back(encoded(width, height, top));
    top += height;
  }
  return parts;
}

// Wall time, not the thread's CPU time, which would miss work done on other threads.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScreenUnpack1080p(benchmark::State& state) {
  const std::vector<FramePart> parts = strips(1920, {256, 256, 256, 256, 56});
  double spent = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    // unpack_frame is given its parts by move, so each iteration needs a fresh copy, made before
    // the clock starts.
    std::vector<FramePart> copy = parts;
    const auto start = std::chrono::steady_clock::now();
    auto unpacked = unpack_frame(std::move(copy), 1920, 1080);
    spent += seconds_since(start);
    if (!unpacked) {
      state.SkipWithError(unpacked.error().chain_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(unpacked);
    ++frames;
  }
  state.counters["screen_unpack_fps_1080p"] = static_cast<double>(frames) / spent;
}
BENCHMARK(BM_ScreenUnpack1080p)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
// UseRealTime puts "/real_time" at the end of the run's name, so the figure has to name it too.
QUORVEL_BENCH_FIGURE(screen_unpack_fps_1080p, "BM_ScreenUnpack1080p/iterations:200/real_time",
                     "screen_unpack_fps_1080p");

void BM_ScreenUnpackParallel(benchmark::State& state) {
  // 16 strips of 64 rows make the 1024 rows passed below.
  const std::vector<FramePart> parts = strips(1920, std::vector<int>(16, 64));
  double parallel = 0;
  double one = 0;
  for (auto _ : state) {
    std::vector<FramePart> copy = parts;
    auto start = std::chrono::steady_clock::now();
    auto unpacked = unpack_frame(std::move(copy), 1920, 1024);
    parallel += seconds_since(start);
    benchmark::DoNotOptimize(unpacked);
    start = std::chrono::steady_clock::now();
    for (const FramePart& part : parts) {
      auto picture = unpack_part(part.x, part.y, part.data, 1920, 1024);
      benchmark::DoNotOptimize(picture);
    }
    one += seconds_since(start);
  }
  // Above 1 means unpack_frame was faster: 0.8 s one by one against 0.2 s gives 4.
  state.counters["parallel_vs_one"] = one / parallel;
}
BENCHMARK(BM_ScreenUnpackParallel)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);
QUORVEL_BENCH_MEASURED_RATIO(screen_unpack_parallel_vs_one,
                             "BM_ScreenUnpackParallel/iterations:100/real_time", "parallel_vs_one");

} // namespace
} // namespace quorvel::desktop
