// The real window under Xvfb. first_frame_ms: a cold start of the App to its first frame (the
// window test program binds its node, opens the window, loads the fonts, builds the App and
// draws). idle_frames_per_minute: the frames drawn in a minute with nothing due, the loop
// sleeping until a repaint is asked for.

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace quorvel::desktop {
namespace {

constexpr const char* PROGRAM = QUORVEL_BINARY_DIR "/quorvel-desktop/quorvel-desktop-app-window";

// The number after `prefix` in the window program's output run with `arguments`, or a negative
// number when it did not run.
double program_figure(const std::string& arguments, const char* prefix) {
  const std::string command = std::string("xvfb-run -a -s '-screen 0 1280x800x24' ") + PROGRAM +
                              " " + arguments + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  const std::string format = std::string(prefix) + " %lf";
  double figure = -1;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, format.c_str(), &figure);
  }
  ::pclose(pipe);
  return figure;
}

void BM_AppFirstFrame(benchmark::State& state) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double ms = program_figure("--frames 1", "first frame after");
    if (ms < 0) {
      state.SkipWithError("the window program did not draw (no xvfb-run?)");
      return;
    }
    total += ms;
    ++runs;
  }
  state.counters["first_frame_ms"] = total / static_cast<double>(runs);
}
BENCHMARK(BM_AppFirstFrame)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleFramesPerMinute(benchmark::State& state) {
  for (auto _ : state) {
    const double frames = program_figure("--frames 0 --quit-after 60000", "frames drawn");
    if (frames < 0) {
      state.SkipWithError("the window program did not draw (no xvfb-run?)");
      return;
    }
    state.counters["idle_frames_per_minute"] = frames;
  }
}
BENCHMARK(BM_IdleFramesPerMinute)->Iterations(1)->Unit(benchmark::kSecond);

QUORVEL_BENCH_FIGURE(app_first_frame_ms, "BM_AppFirstFrame/iterations:5", "first_frame_ms");
QUORVEL_BENCH_FIGURE(idle_frames_per_minute, "BM_IdleFramesPerMinute/iterations:1",
                     "idle_frames_per_minute");

} // namespace
} // namespace quorvel::desktop
