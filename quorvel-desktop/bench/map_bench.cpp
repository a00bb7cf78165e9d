// map_frame_ms_1000_devices: CPU time of one frame of the connection diagram (drawing into
// draw lists, no GPU) with 600 machines, 400 devices, 8 relays and 2 000 links, half of them
// sending. map_rebuild_ms_1000_devices: one rebuild of the map's model from the control
// plane's map of the same network.

#include "bench_app.h"

#include "quorvel/desktop/map/connection_diagram.h"
#include "quorvel/desktop/map/map_model.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// Both benchmarks fill a SampleNetwork, turn its devices into node lists, and hand those lists and
// the map to rebuild_map_model, which updates a model kept outside the loop. One benchmark times
// that rebuild, the other times the drawing from a model made ready beforehand. The thread's CPU
// clock is read just before and after the measured call, and the mean goes into a state counter
// that a figure then picks up by name. Devices and link ends get their ids from the same
// numbering, which is what ties a link to its two devices.
crypto::EndpointId numbered_id(std::uint32_t n) {
  crypto::EndpointId::Array bytes{};
  // High byte first: 600 becomes 2 and 88, as 2 * 256 + 88 = 600. Two bytes keep ids distinct for
  // numbers below 65 536.
  bytes[0] = static_cast<std::uint8_t>(n >> 8);
  bytes[1] = static_cast<std::uint8_t>(n);
  bytes[31] = 1;
  return crypto::EndpointId(bytes);
}

// The same network on each construction, with nothing random, so runs can be compared. Numbers 0
// to 599 are machines and 600 to 999 are clients; the link loop and both benchmarks rely on that
// split.
struct SampleNetwork {
  std::vector<proto::Device> devices;
  proto::ConnectionMap map;
  std::vector<std::string> relays;

  SampleNetwork() {
    for (std::uint32_t i = 0; i < 8; ++i) {
      relays.push_back("https://relay-" + std::to_string(i) + ".example/");
    }
    for (std::uint32_t i = 0; i < 1000; ++i) {
      proto::Device device;
      device.id = numbered_id(i);
      device.kind = i < 600 ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
      device.name = (i < 600 ? "machine-" : "device-") + std::to_string(i);
      device.online = i % 3 != 0;
      devices.push_back(device);
      map.devices.push_back(proto::MapDevice{.id = device.id, .relays = {relays[i % 8]}});
    }
    map.reports.on = true;
    for (std::uint32_t i = 0; i < 2000; ++i) {
      proto::Half half;
      half.connection = i + 1;
      // Links run from a client (600 to 999) to a machine (0 to 599). 7 shares no factor with 600,
      // so the targets pass through all machines before one repeats. The pairs themselves repeat
      // after 1200 links: link 1200 again joins 600 and 0, under a new connection number.
      const std::uint32_t from = 600 + i % 400;
      const std::uint32_t to = (i * 7) % 600;
      half.other.value = proto::MapDeviceKind::Device{numbered_id(to)};
      // A quarter of the links, 500, are relayed. Since i is a multiple of 4 here, i % 8 picks
      // just relays 0 and 4.
      if (i % 4 == 0) {
        half.way.value = proto::Way::Relayed{relays[i % 8]};
      } else {
        half.way.value = proto::Way::Direct{};
      }
      half.rtt_ms = 10 + i % 50;
      map.connections.push_back(
          proto::MapConnection{.connection = half.connection,
                               .a = numbered_id(from),
                               .b = {proto::MapDeviceKind::Device{numbered_id(to)}},
                               .from_a = proto::KeptHalf{.half = half}});
    }
  }

  // Every link's totals grow; the even ones enough to send.
  void grow() {
    for (std::size_t i = 0; i < map.connections.size(); ++i) {
      // from_a is read without a check, so a link added to the constructor must have its a half
      // filled.
      proto::Traffic& traffic = map.connections[i].from_a->half.traffic;
      // Odd links add 0 and keep their totals, so 1000 of the 2000 links change with each call.
      traffic.tx_bytes += i % 2 == 0 ? 20'000 : 0;
      traffic.tx_packets += i % 2 == 0 ? 20 : 0;
    }
  }
};

void BM_MapRebuild1000Devices(benchmark::State& state) {
  SampleNetwork network;
  const proto::Device& own = network.devices[600];
  // A copy takes the admin role, so the entry in the device list keeps its own.
  proto::Device admin = own;
  admin.role = proto::MemberRole::Admin;
  const MapSessionView session{.devices = network.devices, .own = &admin, .admin = true};
  const MapNodeLists lists = build_node_lists(session, false);
  // Kept across iterations, so each rebuild after the first starts from the model the previous one
  // left.
  MapModel model;
  MapInstant now{std::chrono::hours(1)};
  double spent = 0;
  std::uint64_t rebuilds = 0;
  for (auto _ : state) {
    // New traffic and the time step come before the clock is read, so their cost stays out of the
    // figure.
    network.grow();
    now += std::chrono::milliseconds(500);
    const double before = bench::thread_cpu_ms();
    rebuild_map_model(model, session, lists, MapSources{.map = &network.map}, now);
    spent += bench::thread_cpu_ms() - before;
    ++rebuilds;
  }
  state.counters["map_rebuild_ms_1000_devices"] = spent / static_cast<double>(rebuilds);
}
BENCHMARK(BM_MapRebuild1000Devices)->Unit(benchmark::kMillisecond)->Iterations(100);
// Google Benchmark adds "/iterations:100" to the run's name because the count is fixed above, so
// the two numbers must change together.
QUORVEL_BENCH_FIGURE(map_rebuild_ms_1000_devices, "BM_MapRebuild1000Devices/iterations:100",
                     "map_rebuild_ms_1000_devices");

void BM_MapFrame1000Devices(benchmark::State& state) {
  SampleNetwork network;
  proto::Device admin = network.devices[600];
  admin.role = proto::MemberRole::Admin;
  const MapSessionView session{.devices = network.devices, .own = &admin, .admin = true};
  const MapNodeLists lists = build_node_lists(session, false);
  MapModel model;
  MapInstant now{std::chrono::hours(1)};
  // Two rebuilds one second apart, with growth between them, give the even links two readings that
  // differ by 20 000 bytes. A single rebuild would have no earlier totals to compare with.
  rebuild_map_model(model, session, lists, MapSources{.map = &network.map}, now);
  network.grow();
  now += std::chrono::seconds(1);
  rebuild_map_model(model, session, lists, MapSources{.map = &network.map}, now);
  std::optional<MapSelection> selection;
  testing::HeadlessUi ui(ImVec2(1400, 900));
  // As the app's OpenGL 3 renderer does: the diagram of 2 000 links is more than 16-bit indices
  // reach in one draw list.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  // 600 is the number of machines, the longer of the two lists, so this must follow the split in
  // SampleNetwork.
  const float height = 600 * DIAGRAM_PITCH + 36 + 24;
  double spent = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const double before = bench::thread_cpu_ms();
    ui.frame([&] {
      ImGui::BeginChild("map", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
      // Moves the view away from the top of a diagram far taller than the 900 pixel window. ImGui
      // applies the new position when the child next begins.
      ImGui::SetScrollY(1200);
      // Only the animation time moves, by 1/60 s a frame: frame 30 is drawn at 0.5 s. The model
      // and now stay as they were, so no rebuild is mixed into the figure.
      draw_connection_diagram(DiagramInputs{.width = 1372,
                                            .height = height,
                                            .admin = true,
                                            .devices = lists.devices,
                                            .relays = model.relays,
                                            .machines = lists.machines,
                                            .links = model.links,
                                            .home_relay_of = &model.home_relay_of,
                                            .time = static_cast<double>(frames) / 60,
                                            .now = now,
                                            .idle_dots = false,
                                            .control_known = true},
                              selection);
      ImGui::EndChild();
    });
    spent += bench::thread_cpu_ms() - before;
    ++frames;
  }
  state.counters["map_frame_ms_1000_devices"] = spent / static_cast<double>(frames);
}
BENCHMARK(BM_MapFrame1000Devices)->Unit(benchmark::kMillisecond)->Iterations(100);
QUORVEL_BENCH_FIGURE(map_frame_ms_1000_devices, "BM_MapFrame1000Devices/iterations:100",
                     "map_frame_ms_1000_devices");

} // namespace
} // namespace quorvel::desktop
