// A connection storm: 1000 enrolled devices connecting to the real control plane at once over
// QUIC on loopback (`quorvel_control run` beside a relay of this tree, its store on disk), as
// they do when the control plane comes back after an outage. Each device connects and checks
// in once (`Whoami`); a device whose connection or check-in fails was turned away, and tries
// again after a pause as a device's link to the control plane does: 250 ms doubling up to 5 s,
// scaled by a random factor from 0.5 to 1. The figures are the devices turned away at least
// once, the devices still not served when the run ends, and the time until the last device was
// served.

#include "control_plane_bench.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <random>
#include <string>

namespace quorvel::control::bench {
namespace {

constexpr std::size_t STORM_DEVICES = 1000;
// Devices not served by then count as not served.
constexpr std::chrono::seconds STORM_RUN = 60s;
constexpr std::chrono::milliseconds PAUSE_BASE = 250ms;
constexpr std::chrono::milliseconds PAUSE_MAX = 5s;

// What the storm did to one thread's devices.
struct StormTally {
  std::uint64_t turned_away = 0;
  std::uint64_t unserved = 0;
  std::chrono::steady_clock::time_point last_served;
  std::string first_refusal;
  std::mt19937 random{std::random_device{}()};
};

// One attempt: connect, then check in once. Empty when served, else what failed.
asio::awaitable<std::string> connect_and_check_in(TestDevice& device, testing::ControlPlaneAt at) {
  auto reached = co_await device.reach(std::move(at));
  if (!reached) {
    co_return "reaching: " + reached.error().chain_text();
  }
  proto::ControlRequest whoami{proto::ControlRequest::Whoami{}};
  auto answer = co_await device.ask(std::move(whoami));
  if (!answer) {
    co_return "checking in: " + answer.error().chain_text();
  }
  if (!std::holds_alternative<proto::ControlReply::Me>(answer->value)) {
    co_return "the check-in was refused";
  }
  co_return std::string();
}

// Connects `device` until it is served or the run ends, pausing between attempts.
asio::awaitable<void> storm_device(StormTally& tally, TestDevice& device,
                                   testing::ControlPlaneAt at,
                                   std::chrono::steady_clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  bool refused = false;
  for (std::uint32_t attempt = 0;; ++attempt) {
    std::string failed = co_await connect_and_check_in(device, at);
    if (failed.empty()) {
      tally.last_served = std::max(tally.last_served, std::chrono::steady_clock::now());
      co_return;
    }
    if (!refused) {
      refused = true;
      ++tally.turned_away;
      if (tally.first_refusal.empty()) {
        tally.first_refusal = failed;
      }
    }
    const auto doubled = PAUSE_BASE * (1u << std::min<std::uint32_t>(attempt, 8));
    const auto base = std::min<std::chrono::milliseconds>(doubled, PAUSE_MAX);
    const double factor = std::uniform_real_distribution<double>(0.5, 1.0)(tally.random);
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(base * factor);
    if (std::chrono::steady_clock::now() + pause >= until) {
      ++tally.unserved;
      co_return;
    }
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void BM_ConnectStormOfAThousandDevices(benchmark::State& state) {
  // A thousand devices hold a thousand sockets.
  (void)raise_descriptor_limit();

  RunningControlPlane plane;
  if (std::string failed = plane.prepare(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  std::list<DeviceThread> threads(DEVICE_THREADS);
  if (std::string failed = make_enrolled_machines(threads, STORM_DEVICES, plane, true);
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
  const testing::ControlPlaneAt at = plane.at();

  std::list<StormTally> tallies(threads.size());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + STORM_RUN;
    for (StormTally& tally : tallies) {
      tally.last_served = start;
    }
    auto tally = tallies.begin();
    std::size_t devices = 0;
    for (const DeviceThread& thread : threads) {
      devices += thread.devices.size();
    }
    run_and_wait(threads, devices, [&](DeviceThread& thread, auto& spawn) {
      StormTally& own = *tally++;
      for (TestDevice& device : thread.devices) {
        spawn(thread, storm_device(own, device, at, until));
      }
    });
    auto last = start;
    for (const StormTally& own : tallies) {
      last = std::max(last, own.last_served);
    }
    seconds = std::chrono::duration<double>(last - start).count();
    state.SetIterationTime(seconds);
  }

  std::uint64_t turned_away = 0;
  std::uint64_t unserved = 0;
  std::string first_refusal;
  for (const StormTally& own : tallies) {
    turned_away += own.turned_away;
    unserved += own.unserved;
    if (first_refusal.empty()) {
      first_refusal = own.first_refusal;
    }
  }
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  if (!first_refusal.empty()) {
    std::fprintf(stderr, "first device turned away: %s\n", first_refusal.c_str());
  }
  state.counters["connects_turned_away"] = static_cast<double>(turned_away);
  state.counters["devices_unserved"] = static_cast<double>(unserved);
  state.counters["last_served_ms"] = seconds * 1000;
  state.counters["devices"] = STORM_DEVICES;
}
BENCHMARK(BM_ConnectStormOfAThousandDevices)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

QUORVEL_BENCH_FIGURE(connects_turned_away,
                     "BM_ConnectStormOfAThousandDevices/iterations:1/manual_time",
                     "connects_turned_away");
QUORVEL_BENCH_FIGURE(connect_storm_devices_unserved,
                     "BM_ConnectStormOfAThousandDevices/iterations:1/manual_time",
                     "devices_unserved");
QUORVEL_BENCH_FIGURE(connect_storm_last_served_ms,
                     "BM_ConnectStormOfAThousandDevices/iterations:1/manual_time",
                     "last_served_ms");

} // namespace
} // namespace quorvel::control::bench
