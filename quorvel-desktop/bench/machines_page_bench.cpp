// machines_page_frame_ms_10000: CPU time of one frame of the App (its logic and its drawing
// into draw lists, no GPU) on the Machines page with 10 000 machines: the slower of frames
// without a search and frames with one typed (machines_page_frame_ms_10000_no_search and
// _search).
// machine_change_to_row_ms: from the control plane's word that one machine of 10 000 came
// online, published into the session as the watch does it with its repaint request, to the end
// of the first frame whose draw lists show that machine's row as online.

#include "bench_app.h"

#include "quorvel/desktop/machines/machines_page.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop::machines_page_bench {
namespace {

constexpr std::uint32_t MACHINES = 10'000;
// Frames per block of one kind; the first of a block, which builds the rows, is not counted.
constexpr std::uint64_t BLOCK = 20;
constexpr std::uint64_t SETTLE = 2;

// Machines with keys a device could hold, two in three of them online, the first offline.
std::vector<proto::Device> machines_with_keys() {
  std::vector<proto::Device> devices = bench::sample_machines(MACHINES);
  for (proto::Device& device : devices) {
    device.id = crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
    device.info.version = "0.5.0";
    device.tags = {"office"};
  }
  return devices;
}

void BM_MachinesPageFrame(benchmark::State& state) {
  bench::HeadlessApp headless(Page::Machines);
  headless.publish_connected(machines_with_keys());
  MachinesPage& page = headless.app->pages().get<MachinesPage>();
  double spent[2] = {0, 0};
  std::uint64_t counted[2] = {0, 0};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    const int searching = static_cast<int>((frame / BLOCK) % 2);
    page.search = searching != 0 ? "machine-12" : "";
    const double before = bench::thread_cpu_ms();
    headless.app->run_logic();
    headless.ui.frame([&] { headless.app->draw_frame(); });
    const double frame_ms = bench::thread_cpu_ms() - before;
    if (frame % BLOCK == BLOCK - 1) {
      // Outside the measure: the page shows what it is said to.
      const std::string first = searching != 0 ? "machine-12" : "machine-1";
      if (!headless.ui.find_text(first)) {
        state.SkipWithError("the machines are not drawn");
        break;
      }
    }
    if (frame % BLOCK >= SETTLE) {
      spent[searching] += frame_ms;
      ++counted[searching];
    }
    ++frame;
  }
  const double without = spent[0] / static_cast<double>(std::max<std::uint64_t>(counted[0], 1));
  const double with = spent[1] / static_cast<double>(std::max<std::uint64_t>(counted[1], 1));
  state.counters["machines_page_frame_ms_10000"] = std::max(without, with);
  state.counters["machines_page_frame_ms_10000_no_search"] = without;
  state.counters["machines_page_frame_ms_10000_search"] = with;
}
BENCHMARK(BM_MachinesPageFrame)->Unit(benchmark::kMillisecond)->Iterations(200);
QUORVEL_BENCH_FIGURE(machines_page_frame_ms_10000, "BM_MachinesPageFrame/iterations:200",
                     "machines_page_frame_ms_10000");

// Whether the frame drew `name` with "Online" on its row.
bool row_shows_online(const testing::HeadlessUi& ui, const std::string& name) {
  const std::optional<testing::DrawnText> row = ui.find_text(name);
  if (!row) {
    return false;
  }
  const std::vector<testing::DrawnText> online = ui.find_texts("Online");
  return std::any_of(online.begin(), online.end(), [&](const testing::DrawnText& text) {
    return text.min.y >= row->min.y - 4 && text.min.y < row->max.y + 24;
  });
}

void BM_MachineChangeToRow(benchmark::State& state) {
  std::atomic<bool> repaint_asked = false;
  bench::HeadlessApp headless(Page::Machines, [&] { repaint_asked = true; });
  std::vector<proto::Device> devices = machines_with_keys();
  const std::string changed = devices[0].name;
  headless.publish_connected(devices);
  headless.app->run_logic();
  headless.ui.frame([&] { headless.app->draw_frame(); });
  double spent = 0;
  std::uint64_t changes = 0;
  for (auto _ : state) {
    // Outside the measure: the machine is offline again, and drawn so.
    devices[0].online = false;
    headless.publish_connected(devices);
    headless.app->run_logic();
    headless.ui.frame([&] { headless.app->draw_frame(); });

    const auto start = std::chrono::steady_clock::now();
    devices[0].online = true;
    repaint_asked = false;
    // What the watch does with a frame of the control plane: the session published, then a
    // frame asked for.
    headless.app->session().context().state->publish_connected(
        "acme", devices, *headless.app->state().session.this_device,
        crypto::EndpointId(crypto::EndpointId::Array{7}));
    headless.app->state().repaint();
    bool shown = false;
    for (int frame = 0; frame < 3 && !shown; ++frame) {
      if (!repaint_asked) {
        break;
      }
      headless.app->run_logic();
      headless.ui.frame([&] { headless.app->draw_frame(); });
      shown = row_shows_online(headless.ui, changed);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!shown) {
      state.SkipWithError("the machine's row never showed it online");
      break;
    }
    spent += took.count();
    ++changes;
  }
  state.counters["machine_change_to_row_ms"] =
      spent / static_cast<double>(std::max<std::uint64_t>(changes, 1));
}
BENCHMARK(BM_MachineChangeToRow)->Unit(benchmark::kMillisecond)->Iterations(50);
QUORVEL_BENCH_FIGURE(machine_change_to_row_ms, "BM_MachineChangeToRow/iterations:50",
                     "machine_change_to_row_ms");

} // namespace
} // namespace quorvel::desktop::machines_page_bench
