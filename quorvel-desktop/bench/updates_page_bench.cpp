// network_tab_frame_ms_updates: CPU time of one frame of the Updates page (its drawing into draw
// lists, no GPU) with the answers of 1 000 devices in every update state, 40 of them in a batch
// that is still updating.

#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/updates_page/updates_page.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/cpu_time.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <imgui.h>

#include <cstdint>
#include <string>

namespace quorvel::desktop::updates_bench {
namespace {

// Fills one page with synthetic rows, then draws that same page again and again through a headless
// UI and publishes the mean CPU milliseconds per frame as a counter. Row contents depend only on
// the index, so runs draw the same data.
constexpr std::size_t DEVICES = 1000;
constexpr std::size_t IN_BATCH = 40;

// Cycles with period nine; remainders 7 and 8 both give Failed. Index 102 has remainder 3, so it
// is Downloading at 102 % 100 = 2.
proto::UpdateStatus status_of(std::size_t i) {
  switch (i % 9) {
  case 0:
    return {proto::UpdateStatus::Ready{}};
  case 1:
    return {proto::UpdateStatus::Cannot{"this copy came from a package"}};
  case 2:
    return {proto::UpdateStatus::Looking{}};
  case 3:
    return {proto::UpdateStatus::Downloading{static_cast<std::uint8_t>(i % 100)}};
  case 4:
    return {proto::UpdateStatus::Asking{}};
  case 5:
    return {proto::UpdateStatus::Installing{}};
  case 6:
    return {proto::UpdateStatus::Newest{}};
  default:
    return {proto::UpdateStatus::Failed{"the download broke off"}};
  }
}

void BM_UpdatesPageFrame(benchmark::State& state) {
  testing::HeadlessUi ui({1280, 800});
  UpdatesPage page;
  page.answers.emplace();
  for (std::size_t i = 0; i < DEVICES; ++i) {
    mesh::DeviceUpdateRow row;
    row.key = fmt::format("{:064x}", i);
    row.name = fmt::format("machine-{}", i);
    row.version = "0.5.0-beta (build 310)";
    row.newest = "0.5.0-beta (build 312)";
    row.online = i % 11 != 0;
    row.can_update = i % 3 != 0;
    // A row gets either a status or an error: indices 0, 13, 26 and so on take the error.
    if (i % 13 != 0) {
      row.status = status_of(i);
    } else {
      row.error = "it does not answer: connection refused";
    }
    // Half of the batch, the 20 even indices, is also pending. The key is copied here, before the
    // row is moved away below.
    if (i < IN_BATCH) {
      page.batch.insert(row.key);
      if (i % 2 == 0) {
        page.pending.insert(row.key);
      }
    }
    page.answers->rows.push_back(std::move(row));
  }
  page.channel = kit::UpdateChannel::Stable;
  const auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(1280, 800));
    draw_updates(page);
    ImGui::EndChild();
  };
  // These unmeasured frames keep first-time layout work out of the figure.
  for (int settle = 0; settle < 3; ++settle) {
    ui.frame(draw);
  }
  // A frame that drew no rows would be measured as fast as it is wrong.
  if (!ui.find_text("machine-1") || !ui.find_text("Machines and apps")) {
    state.SkipWithError("the rows were not drawn");
    // SkipWithError does not leave the function by itself.
    return;
  }
  double spent = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double before = base::testing::thread_cpu_ms();
    ui.frame(draw);
    spent += base::testing::thread_cpu_ms() - before;
    ++frames;
  }
  state.counters["network_tab_frame_ms_updates"] = spent / static_cast<double>(frames);
}
BENCHMARK(BM_UpdatesPageFrame)->Unit(benchmark::kMillisecond)->Iterations(100);
// The iteration count is part of the benchmark's registered name, so changing Iterations(100)
// means changing this string too.
QUORVEL_BENCH_FIGURE(network_tab_frame_ms_updates, "BM_UpdatesPageFrame/iterations:100",
                     "network_tab_frame_ms_updates");

} // namespace
} // namespace quorvel::desktop::updates_bench
