// What the kit costs per frame: painting all 43 icons, and a page of 1000 rows of which the
// clipper draws the visible ones: icons_paint_us is the time of painting all icons once in
// microseconds, kit_rows_frame_ms the time of one frame of the rows in milliseconds.

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

void PaintAllIcons(benchmark::State& state) {
  testing::HeadlessUi ui;
  // One empty frame runs before the draw list is fetched and the clock starts, so its cost stays
  // out of the figure.
  ui.frame([] {});
  ImDrawList& list = *ImGui::GetForegroundDrawList();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The reset empties the vertex and index buffers but keeps their memory, so geometry doesn't
    // pile up over the iterations. It also clears the clip and texture stacks, which is why both
    // are pushed again before painting.
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    for (std::size_t i = 0; i < ICON_COUNT; ++i) {
      // Ten icons to a row, 24 pixels apart, each 20 wide: icon 42 spans (48, 96) to (68, 116).
      const float x = static_cast<float>(i % 10) * 24;
      const float y = static_cast<float>(i / 10) * 24;
      paint_icon(list, ImVec2(x, y), ImVec2(x + 20, y + 20), static_cast<IconKind>(i), TEXT);
    }
    benchmark::DoNotOptimize(list.VtxBuffer.Size);
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  state.counters["icons_paint_us"] = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(PaintAllIcons)->Unit(benchmark::kMicrosecond)->Iterations(20000);
// The library appends the iteration count to the benchmark's name, so this string must change
// along with Iterations().
QUORVEL_BENCH_FIGURE(icons_paint_us, "PaintAllIcons/iterations:20000", "icons_paint_us");

void ThousandRowsThroughTheClipper(benchmark::State& state) {
  testing::HeadlessUi ui({1200, 800});
  std::vector<std::string> titles;
  std::vector<std::string> subtitles;
  for (int i = 0; i < 1000; ++i) {
    titles.push_back(fmt::format("machine-{}", i));
    // Splitting the index by 256 keeps each octet in range: row 999 gets 100.64.3.231.
    subtitles.push_back(fmt::format("100.64.{}.{} · Linux", i / 256, i % 256));
  }
  auto page = [&] {
    ImGuiListClipper clipper;
    // Given the row height, spacing included, the clipper needs no measured first row. It must
    // match what a row really advances, or the visible range drifts.
    clipper.Begin(static_cast<int>(titles.size()), 36 + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        ImGui::PushID(i);
        draw_two_line_item(titles[i], subtitles[i]);
        ImGui::PopID();
      }
    }
  };
  // The strings are already built here, but the first frame is counted.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ui.frame(page);
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  state.counters["kit_rows_frame_ms"] = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(ThousandRowsThroughTheClipper)->Unit(benchmark::kMillisecond)->Iterations(500);
QUORVEL_BENCH_FIGURE(kit_rows_frame_ms, "ThousandRowsThroughTheClipper/iterations:500",
                     "kit_rows_frame_ms");

} // namespace
} // namespace quorvel::desktop::kit
