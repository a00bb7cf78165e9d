// Check-ins of 10 000 enrolled devices over QUIC on loopback against the real control plane
// (`quorvel_control run` beside a relay of this tree, its store on disk). A check-in is the
// question a device asks the control plane again and again, `Whoami`, on a stream of its one
// connection: the device check every request starts with, answered `Me` with the device's
// record and live state. The devices keep their connections alive as devices do.
//
// Two loads, one after the other on the same control plane and devices. Paced: every device
// asks once a second, the devices' questions spread evenly over the second and over the device
// threads, 10 000 a second in all; the 99th percentile of the time from when a question was due
// to its answer is the figure, so a question asked late because the answer before it came late
// counts its wait.
// Back to back: every device asks again as soon as it has its answer, so the rate is as high
// as the control plane can answer; that rate, its processor time and packets per check-in are
// the figures beside it, and its peak resident memory over both.

#include "control_plane_bench.h"

#include "quorvel/base/testing/bench_ratio.h"

#include "quorvel/base/clock.h"

#include "quorvel/mesh/control_client/control_connection.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control::bench {
namespace {

constexpr std::size_t DEVICES = 10'000;
constexpr std::chrono::seconds CHECKING_IN_FOR = 5s;
// Each device's questions under the paced load are this far apart: DEVICES check-ins a second.
constexpr std::chrono::seconds PACE_PERIOD = 1s;
// How long the idle control plane's processor time is measured.
constexpr std::chrono::seconds IDLE_FOR = 3s;
// Devices connecting side by side on each device thread: ten thousand one by one take minutes.
constexpr std::size_t CONNECT_LANES = 8;

// Why a check-in answered by something else than `Me` failed, as the device saw it.
std::string check_in_failure(const base::Result<proto::ControlReply>& answer) {
  if (!answer) {
    return answer.error().chain_text();
  }
  if (const auto* refused = std::get_if<proto::ControlReply::Error>(&answer->value)) {
    return fmt::format("a check-in was refused: {}", refused->error.message);
  }
  return "a check-in was answered with another reply";
}

// Asks `device` once; false, with the failure kept in `thread`, when the answer is not `Me`.
asio::awaitable<bool> check_in(DeviceThread& thread, TestDevice& device) {
  proto::ControlRequest whoami{proto::ControlRequest::Whoami{}};
  auto answer = co_await device.ask(std::move(whoami));
  if (!answer || !std::holds_alternative<proto::ControlReply::Me>(answer->value)) {
    ++thread.failures;
    if (thread.first_failure.empty()) {
      thread.first_failure = check_in_failure(answer);
    }
    co_return false;
  }
  co_return true;
}

// Checks `device` in again and again until `until`.
asio::awaitable<void> check_in_until(DeviceThread& thread, TestDevice& device,
                                     std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    const auto asked = std::chrono::steady_clock::now();
    if (!co_await check_in(thread, device)) {
      co_return;
    }
    thread.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked)
            .count());
  }
}

// Checks `device` in every PACE_PERIOD from `first` until `until`, each time measured from when
// the question was due; a question due while the one before waits is asked as soon as that is
// answered.
asio::awaitable<void> check_in_paced(DeviceThread& thread, TestDevice& device,
                                     std::chrono::steady_clock::time_point first,
                                     std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(thread.io);
  for (auto due = first; due < until; due += PACE_PERIOD) {
    timer.expires_at(due);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!co_await check_in(thread, device)) {
      co_return;
    }
    thread.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count());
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

// The times from question to answer that the devices of `threads` measured so far, sorted, and
// none kept in the threads after; empty, with the first failure in `failed`, when any failed.
std::vector<double> take_latencies(std::list<DeviceThread>& threads, std::string& failed) {
  std::vector<double> latencies;
  std::uint64_t failures = 0;
  std::string first_failure;
  for (DeviceThread& thread : threads) {
    latencies.insert(latencies.end(), thread.latencies_us.begin(), thread.latencies_us.end());
    thread.latencies_us.clear();
    failures += thread.failures;
    if (first_failure.empty()) {
      first_failure = thread.first_failure;
    }
  }
  if (failures > 0 || latencies.empty()) {
    failed = fmt::format("{} devices failed: {}", failures, first_failure);
    return {};
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

void BM_QuicCheckInsOfTenThousandDevices(benchmark::State& state) {
  // Ten thousand devices hold ten thousand sockets, and relay sessions as far as the limit
  // allows.
  (void)raise_descriptor_limit();

  RunningControlPlane plane;
  if (std::string failed = plane.prepare(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  // Devices keep their connection to the control plane alive, so that those connected first
  // are still connected when the last ones are.
  transport::TransportSettings transport;
  transport.keep_alive = mesh::CONTROL_KEEP_ALIVE;
  std::list<DeviceThread> threads(DEVICE_THREADS);
  if (std::string failed = make_enrolled_machines(threads, DEVICES, plane, false, transport);
      !failed.empty()) {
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
  std::string failed = connect_machines(plane, threads, DEVICES, CONNECT_LANES);
  if (failed.empty()) {
    failed = connect_failures({}, threads);
  }

  // The control plane's processor time while every device is connected and none asks: what
  // keeping the connections costs.
  double idle_cpu = 0;
  if (failed.empty()) {
    const double before = cpu_seconds(plane.server_pid());
    std::this_thread::sleep_for(IDLE_FOR);
    idle_cpu = cpu_seconds(plane.server_pid()) - before;
  }

  double seconds = 0;
  double paced_seconds = 0;
  double cpu = 0;
  std::uint64_t packets = 0;
  std::vector<double> paced;
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!failed.empty()) {
      break;
    }
    // Paced: device `i` of the `DEVICES`, in the order they were made, first asks `i` parts of
    // the period after the start. They were dealt to the device threads in turn, so each thread
    // asks its share all through the period: taken thread by thread, each would ask the whole
    // load in a part of the period of its own, more than one device thread can send.
    {
      const auto start = std::chrono::steady_clock::now() + 100ms;
      const auto until = start + CHECKING_IN_FOR;
      std::map<const DeviceThread*, std::size_t> thread_numbers;
      for (const DeviceThread& thread : threads) {
        thread_numbers.emplace(&thread, thread_numbers.size());
      }
      std::map<const DeviceThread*, std::size_t> asked_on_thread;
      on_every_device(threads, [&](DeviceThread& thread, TestDevice& device) {
        const std::size_t index =
            asked_on_thread[&thread]++ * threads.size() + thread_numbers.at(&thread);
        const auto first = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::nanoseconds(PACE_PERIOD) * index / DEVICES);
        return check_in_paced(thread, device, first, until);
      });
      paced_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      paced = take_latencies(threads, failed);
      if (!failed.empty()) {
        break;
      }
    }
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
    latencies = take_latencies(threads, failed);
  }

  const double peak_kib = peak_memory_kib(plane.server_pid());
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", plane.server_log().c_str());
    state.SkipWithError(failed.c_str());
    return;
  }
  // Paced: the offered load, what was answered of it and the 99th percentile from when each
  // question was due.
  state.counters["paced_check_ins_per_second"] = static_cast<double>(paced.size()) / paced_seconds;
  state.counters["paced_p99_ms"] = paced[paced.size() * 99 / 100] / 1000;
  state.counters["paced_median_ms"] = paced[paced.size() / 2] / 1000;
  // Back to back.
  state.counters["quic_check_ins_per_second"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["back_to_back_p99_ms"] = latencies[latencies.size() * 99 / 100] / 1000;
  state.counters["control_peak_kib"] = peak_kib;
  state.counters["idle_cpu_ms_per_second"] = idle_cpu * 1000 / IDLE_FOR.count();
  state.counters["control_cpu_us_per_check_in"] = cpu * 1e6 / static_cast<double>(latencies.size());
  // Both ways, as the devices count them: where acknowledgements take packets of their own,
  // more than two.
  state.counters["quic_packets_per_check_in"] =
      static_cast<double>(packets) / static_cast<double>(latencies.size());
  state.counters["devices"] = DEVICES;
}
BENCHMARK(BM_QuicCheckInsOfTenThousandDevices)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

QUORVEL_BENCH_FIGURE(quic_check_ins_per_second,
                     "BM_QuicCheckInsOfTenThousandDevices/iterations:1/manual_time",
                     "quic_check_ins_per_second");
QUORVEL_BENCH_FIGURE(quic_check_in_p99_ms,
                     "BM_QuicCheckInsOfTenThousandDevices/iterations:1/manual_time",
                     "paced_p99_ms");
QUORVEL_BENCH_FIGURE(control_plane_peak_kib,
                     "BM_QuicCheckInsOfTenThousandDevices/iterations:1/manual_time",
                     "control_peak_kib");

} // namespace
} // namespace quorvel::control::bench
