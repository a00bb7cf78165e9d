// Check-ins of 1000 enrolled devices over QUIC on loopback against the real control plane
// (`quorvel_control run` beside a relay of this tree, its store on disk). A check-in is the
// question a device asks the control plane again and again, `Whoami`, on a stream of its one
// connection: the device check every request starts with, answered `Me` with the device's
// record and live state. Every device asks again as soon as it has its answer, so the figures
// are the control plane's rate under 1000 devices at once, the 99th percentile of the time from
// a question to its answer at that load, the control plane's processor time per check-in and
// its peak resident memory.

#include "control_plane_bench.h"

#include "quorvel/base/testing/bench_ratio.h"

#include "quorvel/base/clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <list>
#include <string>
#include <vector>

namespace quorvel::control::bench {
namespace {

constexpr std::size_t DEVICES = 1000;
constexpr std::chrono::seconds CHECKING_IN_FOR = 5s;

// Checks `device` in again and again until `until`.
asio::awaitable<void> check_in_until(DeviceThread& thread, TestDevice& device,
                                     std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    const auto asked = std::chrono::steady_clock::now();
    proto::ControlRequest whoami{proto::ControlRequest::Whoami{}};
    auto answer = co_await device.ask(std::move(whoami));
    if (!answer || !std::holds_alternative<proto::ControlReply::Me>(answer->value)) {
      ++thread.failures;
      if (thread.first_failure.empty()) {
        thread.first_failure = answer ? "a check-in was refused" : answer.error().chain_text();
      }
      co_return;
    }
    thread.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked)
            .count());
  }
}

// The packets the devices' connections sent and received so far.
std::uint64_t packets_of(std::list<DeviceThread>& threads) {
  std::atomic<std::uint64_t> total{0};
  on_every_device(threads, [&total](DeviceThread&, TestDevice& device) {
    return [](std::atomic<std::uint64_t>& total, TestDevice& device) -> asio::awaitable<void> {
      auto stats = co_await device.control_stats();
      if (stats) {
        total += stats->tx_packets + stats->rx_packets;
      }
    }(total, device);
  });
  return total.load();
}

void BM_QuicCheckInsOfAThousandDevices(benchmark::State& state) {
  // A thousand devices hold a thousand sockets.
  (void)raise_descriptor_limit();

  RunningControlPlane plane;
  if (std::string failed = plane.prepare(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  std::list<DeviceThread> threads(DEVICE_THREADS);
  if (std::string failed = make_enrolled_machines(threads, DEVICES, plane); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  for (DeviceThread& thread : threads) {
    thread.start();
  }
  if (std::string failed = plane.serve(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const testing::ControlPlaneAt at = plane.at();
  run_and_wait(threads, DEVICE_THREADS, [&at](DeviceThread& thread, auto& spawn) {
    spawn(thread, connect_devices(thread, at));
  });

  double seconds = 0;
  double cpu = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    const std::uint64_t packets_before = packets_of(threads);
    const double cpu_before = cpu_seconds(plane.server_pid());
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + CHECKING_IN_FOR;
    on_every_device(threads, [until](DeviceThread& thread, TestDevice& device) {
      return check_in_until(thread, device, until);
    });
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    cpu += cpu_seconds(plane.server_pid()) - cpu_before;
    packets += packets_of(threads) - packets_before;
  }

  std::vector<double> latencies;
  std::uint64_t failures = 0;
  std::string first_failure;
  for (DeviceThread& thread : threads) {
    latencies.insert(latencies.end(), thread.latencies_us.begin(), thread.latencies_us.end());
    failures += thread.failures;
    if (first_failure.empty()) {
      first_failure = thread.first_failure;
    }
  }
  const double peak_kib = peak_memory_kib(plane.server_pid());
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  if (failures > 0 || latencies.empty()) {
    const std::string failed = fmt::format("{} devices failed: {}", failures, first_failure);
    std::fprintf(stderr, "%s\n", plane.server_log().c_str());
    state.SkipWithError(failed.c_str());
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const double p99_us = latencies[latencies.size() * 99 / 100];
  state.counters["quic_check_ins_per_second"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p99_ms"] = p99_us / 1000;
  state.counters["control_peak_kib"] = peak_kib;
  state.counters["control_cpu_us_per_check_in"] = cpu * 1e6 / static_cast<double>(latencies.size());
  // Both ways, as the devices count them: where acknowledgements take packets of their own,
  // more than two.
  state.counters["quic_packets_per_check_in"] =
      static_cast<double>(packets) / static_cast<double>(latencies.size());
  state.counters["devices"] = DEVICES;
}
BENCHMARK(BM_QuicCheckInsOfAThousandDevices)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

QUORVEL_BENCH_FIGURE(quic_check_ins_per_second,
                     "BM_QuicCheckInsOfAThousandDevices/iterations:1/manual_time",
                     "quic_check_ins_per_second");
QUORVEL_BENCH_FIGURE(quic_check_in_p99_ms,
                     "BM_QuicCheckInsOfAThousandDevices/iterations:1/manual_time", "p99_ms");
QUORVEL_BENCH_FIGURE(control_plane_peak_kib,
                     "BM_QuicCheckInsOfAThousandDevices/iterations:1/manual_time",
                     "control_peak_kib");

} // namespace
} // namespace quorvel::control::bench
