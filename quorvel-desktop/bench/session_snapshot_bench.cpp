// One copy of the session's state with 1000 devices, as the window takes it on every frame:
// session_snapshot_us is the time of one copy in microseconds.

#include "quorvel/desktop/session/session_state.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quorvel::desktop {
namespace {

// Publishes a connected session of 1000 devices and their allowed ports into one
// SharedSessionState, then copies it out with snapshot again and again. Nothing is published
// during the loop, so each copy is taken from the same state and without another thread competing
// for it. The same index gives the same device id, which lets the port entries match the devices
// although both are made separately.
proto::Device sample_device(std::uint32_t index) {
  crypto::EndpointId::Array id{};
  id[0] = static_cast<std::uint8_t>(index);
  id[1] = static_cast<std::uint8_t>(index >> 8);
  proto::Device device;
  device.id = crypto::EndpointId(id);
  device.name = fmt::format("device-{}", index);
  device.info = {fmt::format("host-{}.example", index), "linux", "x86_64",
                 "0.5.0-beta (build 314)"};
  device.online = index % 3 == 0;
  device.last_seen_ms = 1'800'000'000'000 + index;
  device.addrs.relays = {"https://relay.example/"};
  device.addrs.direct = {fmt::format("192.0.2.{}:7842", index % 250),
                         fmt::format("[2001:db8::{:x}]:7842", index)};
  device.tags = {"tag:office", "tag:build"};
  device.user = fmt::format("person{}@example.com", index % 40);
  return device;
}

void BM_SessionSnapshot(benchmark::State& state) {
  std::vector<proto::Device> devices;
  for (std::uint32_t index = 0; index < 1000; ++index) {
    devices.push_back(sample_device(index));
  }
  SharedSessionState shared(SessionState{});
  // Index 5000 lies outside 0 to 999, so this device's id equals none in the list.
  shared.publish_connected("acme", std::move(devices), sample_device(5000), crypto::EndpointId{});
  AllowedPorts ports;
  for (std::uint32_t index = 0; index < 1000; ++index) {
    ports.push_back({sample_device(index).id, {{22, 22}, {8000, 8100}}});
  }
  shared.publish_allowed_ports(std::move(ports));
  std::uint64_t copied = 0;
  // One clock reading spans the whole loop, so the figure also includes destroying each copy.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SessionState copy = shared.snapshot();
    copied += copy.devices.size();
    benchmark::DoNotOptimize(copy);
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  // Spent is already in microseconds: 2000 copies in 10 000 give 5 each.
  state.counters["session_snapshot_us"] = spent.count() / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(copied);
}

BENCHMARK(BM_SessionSnapshot)->Unit(benchmark::kMicrosecond)->Iterations(2000);
QUORVEL_BENCH_FIGURE(session_snapshot_us, "BM_SessionSnapshot/iterations:2000",
                     "session_snapshot_us");

} // namespace
} // namespace quorvel::desktop
