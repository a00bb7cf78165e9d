// Signed rules reaching 200 watching devices over QUIC on loopback from the real control plane
// (`quorvel_control run` beside a relay of this tree, its store on disk). Every machine of the
// network watches its rules on `quorvel/trust/1` while an admin's device drafts, signs and hands
// in 100 versions one after another, each as soon as the one before was taken. The figures are
// the time from the first hand-in until the last watcher holds the last version, and the
// control plane's processor time (user and system) over that time for each version a watcher
// received.

#include "control_plane_bench.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/testing/bench_ratio.h"

#include "quorvel/base/clock.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <latch>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::control::bench {
namespace {

using proto::TrustReply;
using testing::TestRulesWatch;

constexpr std::size_t RULES_WATCHERS = 200;
constexpr std::uint64_t VERSIONS = 100;

std::uint64_t newest_of(const TrustReply& reply) {
  const auto* state = std::get_if<TrustReply::State>(&reply.value);
  return state == nullptr || state->state.headers.empty()
             ? 0
             : state->state.headers.back().header.number;
}

// One watching device: what it holds, and when it got the last version.
struct RulesWatcher {
  TestDevice* device = nullptr;
  std::optional<TestRulesWatch> watch;
  std::uint64_t held = 0;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point done_at;
  std::string failure;
};

// Opens the watch and reads its first answer, the rules as they are.
asio::awaitable<void> start_watching(RulesWatcher& watcher) {
  auto opened = co_await watcher.device->watch_rules(std::nullopt);
  if (!opened) {
    watcher.failure = "opening the watch: " + opened.error().chain_text();
    co_return;
  }
  watcher.watch.emplace(std::move(*opened));
  auto first = co_await watcher.watch->next();
  if (!first) {
    watcher.failure = "the first answer: " + first.error().chain_text();
    co_return;
  }
  watcher.held = newest_of(*first);
}

// Opens the watches one after another, as `connect_devices` connects: a burst of handshakes
// overflows what the control plane's node holds for its acceptor.
asio::awaitable<void> start_watching(std::list<RulesWatcher>& watchers) {
  for (RulesWatcher& watcher : watchers) {
    co_await start_watching(watcher);
  }
}

// Reads answers until the watcher holds version `last`.
asio::awaitable<void> watch_until(RulesWatcher& watcher, std::uint64_t last) {
  while (watcher.failure.empty() && watcher.held < last) {
    auto answer = co_await watcher.watch->next();
    if (!answer) {
      watcher.failure = answer.error().chain_text();
      co_return;
    }
    if (const auto* state = std::get_if<TrustReply::State>(&answer->value)) {
      watcher.received += state->state.headers.size();
      watcher.held = std::max(watcher.held, newest_of(*answer));
    }
  }
  watcher.done_at = std::chrono::steady_clock::now();
}

// Closes the watch on the watcher's own thread.
asio::awaitable<void> stop_watching(RulesWatcher& watcher) {
  if (watcher.watch) {
    watcher.watch->close();
    watcher.watch.reset();
  }
  co_return;
}

base::Result<void> retag(mesh::RulesDraft& draft, std::uint64_t number) {
  const std::vector<std::string> even = {"even"};
  const std::vector<std::string> odd = {"odd"};
  const bool is_even = number % 2 == 0;
  auto tagged =
      mesh::set_tags_in_draft(draft, "machine-0", is_even ? even : odd, is_even ? odd : even);
  if (!tagged) {
    return std::move(tagged.error());
  }
  return base::ok();
}

// Signs and hands in `count` versions, one at a time; empty on success, else what failed.
asio::awaitable<std::string> hand_in(TestDevice& admin, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t now = base::unix_time_ms();
    auto next = admin.sign_next_rules(1, retag, now);
    if (!next) {
      co_return "signing: " + next.error().chain_text();
    }
    auto given = co_await admin.give_rules(std::move(*next), now);
    if (!given || !std::holds_alternative<TrustReply::Done>(given->value)) {
      co_return given ? "a version was not taken" : "giving: " + given.error().chain_text();
    }
  }
  co_return std::string();
}

// Makes the network's rules signed with a first version of its tables; `failed` tells what
// failed.
asio::awaitable<void> sign_the_rules(TestDevice& admin, std::filesystem::path db,
                                     std::string& failed) {
  const std::uint64_t now = base::unix_time_ms();
  auto network = testing::network_state_in_store(db, "bench", admin.id(), now);
  if (!network) {
    failed = "the network: " + network.error().chain_text();
    co_return;
  }
  auto first = admin.sign_first_rules(*network, now, false);
  if (!first) {
    failed = "the first version: " + first.error().chain_text();
    co_return;
  }
  auto given = co_await admin.give_rules(std::move(*first), now);
  if (!given || !std::holds_alternative<TrustReply::Done>(given->value)) {
    failed = given ? "the first version was not taken" : given.error().chain_text();
  }
}

void BM_RulesReachTwoHundredWatchers(benchmark::State& state) {
  RunningControlPlane plane;
  // The admin's device on a thread of its own, the watchers on theirs.
  std::list<DeviceThread> admin_thread(1);
  std::list<DeviceThread> threads(DEVICE_THREADS);
  if (std::string failed = serve_admin_and_machines(plane, admin_thread, threads, RULES_WATCHERS);
      !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  TestDevice& admin = admin_thread.front().devices.front();

  // The first version makes the rules signed; then every machine watches them.
  std::string failed;
  run_and_wait(admin_thread, 1, [&](DeviceThread& thread, auto& spawn) {
    spawn(thread, sign_the_rules(admin, plane.db(), failed));
  });
  // The watchers of each thread, in the order of its devices.
  WatchersByThread<RulesWatcher> watchers = watchers_of<RulesWatcher>(threads);
  // `run_and_wait` visits the threads in their order.
  if (failed.empty()) {
    on_every_thread(threads, watchers,
                    [](std::list<RulesWatcher>& own) { return start_watching(own); });
  }
  for (const std::list<RulesWatcher>& own : watchers) {
    for (const RulesWatcher& watcher : own) {
      if (failed.empty() && (!watcher.failure.empty() || watcher.held != 1)) {
        failed =
            watcher.failure.empty() ? "a watcher did not start with version 1" : watcher.failure;
      }
    }
  }

  double took = 0;
  double cpu = 0;
  for (auto _ : state) {
    if (!failed.empty()) {
      break;
    }
    const double cpu_before = cpu_seconds(plane.server_pid());
    const auto start = std::chrono::steady_clock::now();
    std::latch handed(1);
    std::string admin_failed;
    asio::co_spawn(admin_thread.front().io, hand_in(admin, VERSIONS),
                   [&](std::exception_ptr thrown, std::string result) {
                     admin_failed = thrown ? "the admin's task threw" : std::move(result);
                     handed.count_down();
                   });
    on_every_watcher(threads, watchers,
                     [](RulesWatcher& watcher) { return watch_until(watcher, 1 + VERSIONS); });
    handed.wait();
    cpu = cpu_seconds(plane.server_pid()) - cpu_before;
    failed = first_failure(watchers);
    if (failed.empty()) {
      failed = admin_failed;
    }
    took = std::chrono::duration<double>(last_done(watchers, start) - start).count();
    state.SetIterationTime(took);
  }
  const std::uint64_t received = received_in_all(watchers);
  on_every_watcher(threads, watchers, [](RulesWatcher& watcher) { return stop_watching(watcher); });
  run_and_wait(admin_thread, 1, [](DeviceThread& thread, auto& spawn) {
    spawn(thread, thread.devices.front().close());
  });
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  if (!failed.empty() || received == 0) {
    std::fprintf(stderr, "%s\n", plane.server_log().c_str());
    const std::string text = failed.empty() ? "no version was received" : failed;
    state.SkipWithError(text.c_str());
    return;
  }
  state.counters["last_watcher_ms"] = took * 1000;
  state.counters["cpu_us_per_delivered_version"] = cpu * 1e6 / static_cast<double>(received);
  state.counters["delivered_versions"] = static_cast<double>(received);
  state.counters["watchers"] = RULES_WATCHERS;
}
BENCHMARK(BM_RulesReachTwoHundredWatchers)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

QUORVEL_BENCH_FIGURE(rules_last_watcher_ms,
                     "BM_RulesReachTwoHundredWatchers/iterations:1/manual_time", "last_watcher_ms");
QUORVEL_BENCH_FIGURE(rules_cpu_us_per_delivered_version,
                     "BM_RulesReachTwoHundredWatchers/iterations:1/manual_time",
                     "cpu_us_per_delivered_version");

} // namespace
} // namespace quorvel::control::bench
