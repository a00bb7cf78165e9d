// app_frame_ms_500_devices: CPU time of one frame of the App (its logic and its drawing into
// draw lists, no GPU) with 500 devices in the session, one of them changing its state each
// frame so that the tray's menu is built again and compared.

#include "quorvel/desktop/app/app.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace quorvel::desktop {
namespace {

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::vector<proto::Device> machines(std::uint32_t count) {
  std::vector<proto::Device> devices;
  for (std::uint32_t index = 0; index < count; ++index) {
    crypto::EndpointId::Array id{};
    id[0] = static_cast<std::uint8_t>(index);
    id[1] = static_cast<std::uint8_t>(index >> 8);
    proto::Device device;
    device.id = crypto::EndpointId(id);
    device.name = fmt::format("machine-{}", index);
    device.online = index % 3 != 0;
    device.access = "shell";
    device.info.os = "linux";
    devices.push_back(std::move(device));
  }
  return devices;
}

void BM_AppFrame500Devices(benchmark::State& state) {
  base::testing::TempFolder folder;
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  boost::asio::thread_pool keeper(1);
  auto key = std::make_shared<const mesh::DeviceKey>(
      mesh::load_or_create_device_key(folder.path()).value());
  std::optional<base::Result<mesh::MeshNode>> bound;
  const mesh::NodeRuntime runtime{io.get_executor(), blocking.get_executor()};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        bound = co_await mesh::bind_mesh_endpoint(runtime, {}, std::nullopt, {}, {}, *key, false);
      },
      boost::asio::detached);
  while (!bound) {
    io.run_one();
  }
  auto node = std::make_shared<NodeSlot>(bound->value());
  testing::HeadlessUi ui({1280, 800});
  std::unique_ptr<App> app = App::create(AppLaunch{.folders = {folder.path(), folder.path()},
                                                   .runtime = io.get_executor(),
                                                   .key = key,
                                                   .node = node,
                                                   .keeper_files = &keeper,
                                                   .preferences = {.folder = folder.path()},
                                                   .here_places =
                                                       [] {
                                                         return HerePlaces{};
                                                       }},
                                         [] {});
  proto::Device self;
  self.id = key->id();
  self.name = "this-desk";
  self.role = proto::MemberRole::Admin;
  const crypto::EndpointId control(crypto::EndpointId::Array{7});
  std::vector<proto::Device> devices = machines(500);
  const auto shared = app->session().context().state;
  double spent = 0;
  std::uint64_t frame = 0;
  for (auto _ : state) {
    devices[frame % devices.size()].online = !devices[frame % devices.size()].online;
    shared->publish_connected("acme", devices, self, control);
    const double before = thread_cpu_ms();
    app->run_logic();
    ui.frame([&] { app->draw_frame(); });
    spent += thread_cpu_ms() - before;
    ++frame;
  }
  state.counters["app_frame_ms_500_devices"] = spent / static_cast<double>(frame);
  app.reset();
  blocking.join();
  keeper.join();
}
BENCHMARK(BM_AppFrame500Devices)->Unit(benchmark::kMillisecond)->Iterations(200);
QUORVEL_BENCH_FIGURE(app_frame_ms_500_devices, "BM_AppFrame500Devices/iterations:200",
                     "app_frame_ms_500_devices");

} // namespace
} // namespace quorvel::desktop
