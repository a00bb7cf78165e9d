// Views of the private network reaching watching machines over QUIC on loopback from the real
// control plane (`quorvel_control run` beside a relay of this tree, its store on disk). Every
// machine of the network watches its view on `quorvel/network/1` while an admin's device adds
// rules for ports one after another, each opening one more port from every device to every
// machine, so that every change changes every view: 100 changes for 1000 machines, one for
// 10 000. The figures are the time from the first change until the last watcher holds the last
// view, the control plane's processor time (user and system) per change, and its peak resident
// memory over the watching machines.

#include "control_plane_bench.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::control::bench {
namespace {

using testing::TestMapWatch;

constexpr std::uint16_t FIRST_PORT = 1000;

// The port that change `i` (from 0) opens.
constexpr std::uint16_t port_of(std::uint16_t i) {
  return static_cast<std::uint16_t>(FIRST_PORT + 2 * i);
}

// The highest port the admin's device reaches the watcher on in a view; 0 for none.
std::uint16_t highest_port(const proto::PeerMapReply& reply, const crypto::EndpointId& admin) {
  const auto* map = std::get_if<proto::PeerMapReply::Map>(&reply.value);
  if (map == nullptr) {
    return 0;
  }
  for (const proto::Peer& peer : map->map.peers) {
    if (peer.id == admin && !peer.ports.empty()) {
      return peer.ports.back().last;
    }
  }
  return 0;
}

struct MapWatcher {
  TestDevice* device = nullptr;
  std::optional<TestMapWatch> watch;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point done_at;
  std::string failure;
};

asio::awaitable<void> start_watching(std::list<MapWatcher>& watchers) {
  // One after another: a burst of handshakes overflows what the node holds for its acceptor.
  for (MapWatcher& watcher : watchers) {
    auto opened = co_await watcher.device->watch_map(false);
    if (!opened) {
      watcher.failure = "opening the watch: " + opened.error().chain_text();
      continue;
    }
    watcher.watch.emplace(std::move(*opened));
    auto first = co_await watcher.watch->next();
    if (!first) {
      watcher.failure = "the first view: " + first.error().chain_text();
    }
  }
}

asio::awaitable<void> watch_until(MapWatcher& watcher, const crypto::EndpointId& admin,
                                  std::uint16_t last_port) {
  while (watcher.failure.empty()) {
    auto view = co_await watcher.watch->next();
    if (!view) {
      watcher.failure = view.error().chain_text();
      co_return;
    }
    ++watcher.received;
    if (highest_port(*view, admin) == last_port) {
      break;
    }
  }
  watcher.done_at = std::chrono::steady_clock::now();
}

asio::awaitable<void> stop_watching(MapWatcher& watcher) {
  if (watcher.watch) {
    watcher.watch->close();
    watcher.watch.reset();
  }
  co_return;
}

proto::NetworkRequest add_port(std::uint16_t port) {
  proto::PortRuleSpec spec{proto::Selector{proto::Selector::Any{}},
                           proto::Selector{proto::Selector::Any{}},
                           {{port, port}}};
  return proto::NetworkRequest{proto::NetworkRequest::AddPortRule{std::move(spec)}};
}

// Adds `changes` rules one at a time; empty on success, else what failed.
asio::awaitable<std::string> change_rules(TestDevice& admin, std::uint16_t changes) {
  for (std::uint16_t i = 0; i < changes; ++i) {
    auto added = co_await admin.ask_network(add_port(port_of(i)));
    if (!added || !std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added->value)) {
      co_return added ? "a rule for ports was not added" : added.error().chain_text();
    }
  }
  co_return std::string();
}

// `changes` changes reaching `machines` watching machines.
void measure_views(benchmark::State& state, std::size_t machines, std::uint16_t changes) {
  RunningControlPlane plane;
  std::list<DeviceThread> admin_thread(1);
  std::list<DeviceThread> threads(DEVICE_THREADS);
  if (std::string failed = serve_admin_and_machines(plane, admin_thread, threads, machines);
      !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  TestDevice& admin = admin_thread.front().devices.front();

  WatchersByThread<MapWatcher> watchers = watchers_of<MapWatcher>(threads);
  on_every_thread(threads, watchers, start_watching);
  std::string failed = first_failure(watchers);

  double took = 0;
  double cpu = 0;
  const crypto::EndpointId admin_id = admin.id();
  for (auto _ : state) {
    if (!failed.empty()) {
      break;
    }
    const double cpu_before = cpu_seconds(plane.server_pid());
    const auto start = std::chrono::steady_clock::now();
    std::latch changed(1);
    std::string admin_failed;
    asio::co_spawn(admin_thread.front().io, change_rules(admin, changes),
                   [&](std::exception_ptr thrown, std::string result) {
                     admin_failed = thrown ? "the admin's task threw" : std::move(result);
                     changed.count_down();
                   });
    on_every_watcher(threads, watchers, [&admin_id, changes](MapWatcher& watcher) {
      return watch_until(watcher, admin_id, port_of(changes - 1));
    });
    changed.wait();
    cpu = cpu_seconds(plane.server_pid()) - cpu_before;
    failed = first_failure(watchers);
    if (failed.empty()) {
      failed = admin_failed;
    }
    took = std::chrono::duration<double>(last_done(watchers, start) - start).count();
    state.SetIterationTime(took);
  }
  const std::uint64_t received = received_in_all(watchers);
  on_every_watcher(threads, watchers, [](MapWatcher& watcher) { return stop_watching(watcher); });
  run_and_wait(admin_thread, 1, [](DeviceThread& thread, auto& spawn) {
    spawn(thread, thread.devices.front().close());
  });
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", plane.server_log().c_str());
    state.SkipWithError(failed.c_str());
    return;
  }
  state.counters["last_watcher_ms"] = took * 1000;
  state.counters["cpu_ms_per_change"] = cpu * 1000 / changes;
  state.counters["delivered_views"] = static_cast<double>(received);
  state.counters["watchers"] = static_cast<double>(machines);
  const double peak_kib = peak_memory_kib(plane.server_pid());
  state.counters["control_peak_kib"] = peak_kib;
  state.counters["control_kib_per_device"] = peak_kib / static_cast<double>(machines);
}

void BM_NetworkViewReachesAThousandWatchers(benchmark::State& state) {
  measure_views(state, 1000, 100);
}
BENCHMARK(BM_NetworkViewReachesAThousandWatchers)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_NetworkViewReachesTenThousandWatchers(benchmark::State& state) {
  measure_views(state, 10'000, 1);
}
BENCHMARK(BM_NetworkViewReachesTenThousandWatchers)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

QUORVEL_BENCH_FIGURE(network_view_last_watcher_ms,
                     "BM_NetworkViewReachesAThousandWatchers/iterations:1/manual_time",
                     "last_watcher_ms");
QUORVEL_BENCH_FIGURE(network_view_cpu_ms_per_change,
                     "BM_NetworkViewReachesAThousandWatchers/iterations:1/manual_time",
                     "cpu_ms_per_change");
QUORVEL_BENCH_FIGURE(network_view_last_watcher_ms_10k,
                     "BM_NetworkViewReachesTenThousandWatchers/iterations:1/manual_time",
                     "last_watcher_ms");
QUORVEL_BENCH_FIGURE(control_plane_kib_per_device,
                     "BM_NetworkViewReachesTenThousandWatchers/iterations:1/manual_time",
                     "control_kib_per_device");

} // namespace
} // namespace quorvel::control::bench
