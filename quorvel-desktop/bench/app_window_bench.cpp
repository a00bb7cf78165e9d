// A cold start of the App to its first frame under Xvfb: the window test program binds its
// node, opens the window, loads the fonts, builds the App and draws, and reports the time from
// its own start to the first frame rendered.

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace quorvel::desktop {
namespace {

constexpr const char* PROGRAM = QUORVEL_BINARY_DIR "/quorvel-desktop/quorvel-desktop-app-window";

// The program's "first frame after N ms", or a negative number when it did not run.
double first_frame_ms() {
  const std::string command =
      std::string("xvfb-run -a -s '-screen 0 1280x800x24' ") + PROGRAM + " --frames 1 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  double ms = -1;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "first frame after %lf ms", &ms);
  }
  ::pclose(pipe);
  return ms;
}

void BM_AppFirstFrame(benchmark::State& state) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double ms = first_frame_ms();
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

QUORVEL_BENCH_FIGURE(app_first_frame_ms, "BM_AppFirstFrame/iterations:5", "first_frame_ms");

} // namespace
} // namespace quorvel::desktop
