// Views of the private network reaching watching machines over QUIC on loopback from the real
// control plane (`quorvel_control run` beside a relay of this tree, its store on disk). Every
// machine of the network watches its view on `quorvel/network/1` while an admin's device adds
// rules for ports one after another, each opening one more port from every device to every
// machine, so that every change changes every view: 100 changes for 1000 machines, one for
// 10 000. Each change waits until every watcher holds its view before the next is made. The
// figures are one change's time, from the admin's request until the last watcher holds its view
// (the median of the changes), and the control plane's processor time (user and system) per
// change; the time of all the changes together is a counter beside them, and the control
// plane's peak resident memory over the watching machines.

#include "control_plane_bench.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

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
  // Openings of the watch that failed, the opening itself or its first view.
  std::uint64_t reopened = 0;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point done_at;
  std::string failure;
  // The first change whose view it does not hold yet.
  std::uint16_t next = 0;
  // Its watch was closed here, after the changes failed: what its reading then reports is not
  // a failure of its own.
  bool interrupted = false;
};

// Which changes every watcher holds the view of, shared by the device threads and the thread
// that makes the changes: for each change, how many watchers hold it and when the last came to.
class Arrivals {
public:
  Arrivals(std::size_t watchers, std::uint16_t changes)
      : watchers_(watchers), held_(changes, 0), last_(changes) {}

  // A watcher came to hold the views of changes `from` to `to`.
  void hold(std::uint16_t from, std::uint16_t to) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (std::uint16_t change = from; change <= to; ++change) {
      if (++held_[change] == watchers_) {
        last_[change] = now;
        changed_.notify_all();
      }
    }
  }
  // A watcher failed with `text`: it will hold nothing more.
  void fail(std::string text) {
    std::lock_guard lock(mu_);
    if (first_failure_.empty()) {
      first_failure_ = std::move(text);
    }
    failed_ = true;
    changed_.notify_all();
  }
  // What the first watcher that failed reported; empty while none did.
  std::string first_failure() {
    std::lock_guard lock(mu_);
    return first_failure_;
  }
  // How many watchers hold the view of `change`.
  std::size_t holding(std::uint16_t change) {
    std::lock_guard lock(mu_);
    return held_[change];
  }
  // When the last watcher came to hold `change`; none when a watcher failed or `limit` passed.
  std::optional<std::chrono::steady_clock::time_point> wait_for_all(std::uint16_t change,
                                                                    std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    const bool held =
        changed_.wait_for(lock, limit, [&] { return failed_ || held_[change] == watchers_; });
    if (!held || held_[change] != watchers_) {
      return std::nullopt;
    }
    return last_[change];
  }

private:
  const std::size_t watchers_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  std::vector<std::size_t> held_;
  std::vector<std::chrono::steady_clock::time_point> last_;
  bool failed_ = false;
  std::string first_failure_;
};

// The watches of a thread opened in WATCH_LANES lanes side by side, each lane's one after
// another: a burst of handshakes overflows what the node holds for its acceptor, and ten
// thousand one by one take minutes.
constexpr std::size_t WATCH_LANES = 8;
// A control plane that hands ten thousand watchers their first views may leave a handshake
// unanswered past its time-out, or lose a connection; the device then opens its watch again,
// as devices do, this many times in all.
constexpr std::uint64_t WATCH_ATTEMPTS = 3;

// Opens the watcher's watch and reads its first view; empty on success, else what failed.
asio::awaitable<std::string> open_watch(MapWatcher& watcher) {
  watcher.watch.reset();
  auto opened = co_await watcher.device->watch_map(false);
  if (!opened) {
    co_return "opening the watch: " + opened.error().chain_text();
  }
  watcher.watch.emplace(std::move(*opened));
  auto first = co_await watcher.watch->next();
  if (!first) {
    co_return "the first view: " + first.error().chain_text();
  }
  co_return std::string();
}

asio::awaitable<void> start_watching(std::list<MapWatcher>& watchers, std::size_t lane) {
  std::size_t index = 0;
  for (MapWatcher& watcher : watchers) {
    if (index++ % WATCH_LANES != lane) {
      continue;
    }
    for (;;) {
      std::string failed = co_await open_watch(watcher);
      if (failed.empty()) {
        break;
      }
      if (++watcher.reopened == WATCH_ATTEMPTS) {
        watcher.failure = std::move(failed);
        break;
      }
    }
  }
}

// Reads views until the watcher holds that of the last of `changes`.
asio::awaitable<void> watch_until(MapWatcher& watcher, const crypto::EndpointId& admin,
                                  std::uint16_t changes, Arrivals& arrivals) {
  while (watcher.failure.empty() && watcher.next < changes) {
    auto view = co_await watcher.watch->next();
    if (!view) {
      if (!watcher.interrupted) {
        watcher.failure = view.error().chain_text();
        arrivals.fail(watcher.failure);
      }
      co_return;
    }
    ++watcher.received;
    const std::uint16_t port = highest_port(*view, admin);
    if (port < FIRST_PORT) {
      continue;
    }
    const auto change = static_cast<std::uint16_t>((port - FIRST_PORT) / 2);
    if (change >= watcher.next && change < changes) {
      arrivals.hold(watcher.next, change);
      watcher.next = static_cast<std::uint16_t>(change + 1);
    }
  }
  watcher.done_at = std::chrono::steady_clock::now();
}

// Ends the watch's reading, for a watcher still waiting when the changes failed.
asio::awaitable<void> interrupt_watching(MapWatcher& watcher) {
  watcher.interrupted = true;
  if (watcher.watch) {
    watcher.watch->close();
  }
  co_return;
}

// How long one change may take to reach every watcher before the run counts as failed.
constexpr std::chrono::seconds VIEW_LIMIT{120};

// Why change `change` did not reach every watcher within the limit: how many hold it, and how
// many received no view at all while the changes were made.
std::string late_change(const WatchersByThread<MapWatcher>& watchers, Arrivals& arrivals,
                        std::uint16_t change, std::size_t machines) {
  std::size_t silent = 0;
  for (const std::list<MapWatcher>& own : watchers) {
    for (const MapWatcher& watcher : own) {
      silent += watcher.received == 0 ? 1 : 0;
    }
  }
  return fmt::format("change {} did not reach every watcher within {} s: {} of {} hold it ({} "
                     "watchers received no view after their first)",
                     change, VIEW_LIMIT.count(), arrivals.holding(change), machines, silent);
}

asio::awaitable<void> stop_watching(MapWatcher& watcher) {
  if (watcher.watch) {
    watcher.watch->close();
    watcher.watch.reset();
  }
  co_return;
}

// Packets the watches' connections sent and received so far, as the watchers count them.
struct WatchPackets {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

asio::awaitable<void> add_watch_packets(MapWatcher& watcher, WatchPackets& total) {
  if (watcher.watch) {
    const transport::ConnectionStats stats = co_await watcher.watch->stats();
    total.received += stats.rx_packets;
    total.sent += stats.tx_packets;
  }
}

WatchPackets watch_packets(std::list<DeviceThread>& threads,
                           WatchersByThread<MapWatcher>& watchers) {
  // Summed on each thread apart, as the threads run side by side.
  std::list<WatchPackets> by_thread(threads.size());
  auto own = by_thread.begin();
  on_every_thread(threads, watchers, [&own](std::list<MapWatcher>& list) {
    return [](std::list<MapWatcher>& list, WatchPackets& total) -> asio::awaitable<void> {
      for (MapWatcher& watcher : list) {
        co_await add_watch_packets(watcher, total);
      }
    }(list, *own++);
  });
  WatchPackets total;
  for (const WatchPackets& packets : by_thread) {
    total.received += packets.received;
    total.sent += packets.sent;
  }
  return total;
}

proto::NetworkRequest add_port(std::uint16_t port) {
  proto::PortRuleSpec spec{proto::Selector{proto::Selector::Any{}},
                           proto::Selector{proto::Selector::Any{}},
                           {{port, port}}};
  return proto::NetworkRequest{proto::NetworkRequest::AddPortRule{std::move(spec)}};
}

// Adds the rule of change `i`; empty on success, else what failed.
asio::awaitable<std::string> change_rules(TestDevice& admin, std::uint16_t i) {
  auto added = co_await admin.ask_network(add_port(port_of(i)));
  if (!added || !std::holds_alternative<proto::PortRulesReply::PortRuleAdded>(added->value)) {
    co_return added ? "a rule for ports was not added" : added.error().chain_text();
  }
  co_return std::string();
}

// The devices' transport: a watch opened long before the changes (thousands are opened one
// after another) keeps its connection alive meanwhile.
transport::TransportSettings watching_transport() {
  transport::TransportSettings settings;
  settings.keep_alive = std::chrono::seconds(10);
  return settings;
}

// `changes` changes reaching `machines` watching machines, one after another: each change is
// the admin's request, and it is done when every watcher holds its view.
void measure_views(benchmark::State& state, std::size_t machines, std::uint16_t changes) {
  RunningControlPlane plane;
  std::list<DeviceThread> admin_thread(1);
  std::list<DeviceThread> threads(DEVICE_THREADS);
  if (std::string failed = serve_admin_and_machines(plane, admin_thread, threads, machines,
                                                    watching_transport(), WATCH_LANES);
      !failed.empty()) {
    close_devices(admin_thread);
    close_devices(threads);
    state.SkipWithError(failed.c_str());
    return;
  }
  TestDevice& admin = admin_thread.front().devices.front();

  WatchersByThread<MapWatcher> watchers = watchers_of<MapWatcher>(threads);
  auto own = watchers.begin();
  run_and_wait(threads, threads.size() * WATCH_LANES, [&own](DeviceThread& thread, auto& spawn) {
    for (std::size_t lane = 0; lane < WATCH_LANES; ++lane) {
      spawn(thread, start_watching(*own, lane));
    }
    ++own;
  });
  std::string failed = first_failure(watchers);

  std::vector<double> latencies_ms;
  double all_ms = 0;
  double cpu = 0;
  WatchPackets packets;
  const crypto::EndpointId admin_id = admin.id();
  for (auto _ : state) {
    if (!failed.empty()) {
      break;
    }
    Arrivals arrivals(machines, changes);
    // The change that did not reach every watcher in time, if one did not.
    std::optional<std::uint16_t> late;
    std::thread watching([&] {
      on_every_watcher(threads, watchers, [&](MapWatcher& watcher) {
        return watch_until(watcher, admin_id, changes, arrivals);
      });
    });
    const WatchPackets packets_before = watch_packets(threads, watchers);
    const double cpu_before = cpu_seconds(plane.server_pid());
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    for (std::uint16_t i = 0; i < changes && failed.empty(); ++i) {
      const auto asked = std::chrono::steady_clock::now();
      std::latch answered(1);
      asio::co_spawn(admin_thread.front().io, change_rules(admin, i),
                     [&](std::exception_ptr thrown, std::string result) {
                       failed = thrown ? "the admin's task threw" : std::move(result);
                       answered.count_down();
                     });
      answered.wait();
      if (!failed.empty()) {
        break;
      }
      const std::optional<std::chrono::steady_clock::time_point> held =
          arrivals.wait_for_all(i, VIEW_LIMIT);
      if (!held) {
        late = i;
        failed = fmt::format("change {} did not reach every watcher", i);
        break;
      }
      last = *held;
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(*held - asked).count());
    }
    cpu = cpu_seconds(plane.server_pid()) - cpu_before;
    if (!failed.empty()) {
      on_every_watcher(threads, watchers, interrupt_watching);
    }
    watching.join();
    const WatchPackets packets_after = watch_packets(threads, watchers);
    packets = {packets_after.received - packets_before.received,
               packets_after.sent - packets_before.sent};
    // A watcher's own failure explains the rest; else the change that came late, with how far
    // it got.
    if (std::string watcher_failed = arrivals.first_failure(); !watcher_failed.empty()) {
      failed = "a watcher failed: " + watcher_failed;
    } else if (late) {
      failed = late_change(watchers, arrivals, *late, machines);
    }
    all_ms = std::chrono::duration<double, std::milli>(last - start).count();
    std::vector<double> sorted = latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    state.SetIterationTime(sorted.empty() ? 0 : sorted[sorted.size() / 2] / 1000);
  }
  const std::uint64_t received = received_in_all(watchers);
  std::uint64_t reopened = 0;
  for (const std::list<MapWatcher>& own : watchers) {
    for (const MapWatcher& watcher : own) {
      reopened += watcher.reopened;
    }
  }
  const double devices_kib = own_resident_kib();
  on_every_watcher(threads, watchers, [](MapWatcher& watcher) { return stop_watching(watcher); });
  run_and_wait(admin_thread, 1, [](DeviceThread& thread, auto& spawn) {
    spawn(thread, thread.devices.front().close());
  });
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  const double peak_kib = peak_memory_kib(plane.server_pid());
  // Stopped here, so that its log holds what it did with the watchers' handshakes.
  plane.stop_server();
  for (const auto& [name, count] : logged_handshake_counts(plane.server_log())) {
    std::string counter = "handshakes_" + name;
    std::ranges::transform(counter, counter.begin(), [](char c) {
      return c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    state.counters[counter] = count;
  }
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", plane.server_log().c_str());
    state.SkipWithError(failed.c_str());
    return;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // One change: from the admin's request until the last watcher holds its view (the median of
  // the changes), and the slowest change.
  state.counters["last_watcher_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["slowest_change_ms"] = latencies_ms.back();
  // All changes, from the first request until the last watcher holds the last view.
  state.counters["all_changes_ms"] = all_ms;
  state.counters["cpu_ms_per_change"] = cpu * 1000 / changes;
  // The watches' packets of one change: the control plane's that carry the views (and its
  // acknowledgements), and the watchers' acknowledgements.
  state.counters["packets_to_watchers_per_change"] =
      static_cast<double>(packets.received) / changes;
  state.counters["packets_from_watchers_per_change"] = static_cast<double>(packets.sent) / changes;
  state.counters["delivered_views"] = static_cast<double>(received);
  state.counters["watchers"] = static_cast<double>(machines);
  state.counters["watches_reopened"] = static_cast<double>(reopened);
  state.counters["control_peak_kib"] = peak_kib;
  state.counters["control_kib_per_device"] = peak_kib / static_cast<double>(machines);
  state.counters["devices_kib"] = devices_kib;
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
