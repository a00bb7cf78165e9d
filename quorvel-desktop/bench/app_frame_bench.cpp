// app_frame_ms_500_devices: CPU time of one frame of the App (its logic and its drawing into
// draw lists, no GPU) with 500 devices in the session, one of them changing its state each
// frame so that the tray's menu is built again and compared.

#include "bench_app.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace quorvel::desktop {
namespace {

void BM_AppFrame500Devices(benchmark::State& state) {
  bench::HeadlessApp headless;
  std::vector<proto::Device> devices = bench::sample_machines(500);
  double spent = 0;
  std::uint64_t frame = 0;
  for (auto _ : state) {
    devices[frame % devices.size()].online = !devices[frame % devices.size()].online;
    headless.publish_connected(devices);
    const double before = bench::thread_cpu_ms();
    headless.app->run_logic();
    headless.ui.frame([&] { headless.app->draw_frame(); });
    spent += bench::thread_cpu_ms() - before;
    ++frame;
  }
  state.counters["app_frame_ms_500_devices"] = spent / static_cast<double>(frame);
}
BENCHMARK(BM_AppFrame500Devices)->Unit(benchmark::kMillisecond)->Iterations(200);
QUORVEL_BENCH_FIGURE(app_frame_ms_500_devices, "BM_AppFrame500Devices/iterations:200",
                     "app_frame_ms_500_devices");

} // namespace
} // namespace quorvel::desktop
