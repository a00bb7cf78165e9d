// One apply pass for a network service that reaches 200 networks through machines, on the real
// system layer in a network namespace of its own: the first pass, which adds the adapter's
// addresses, the 200 routes and the inbound rule, and the passes after it, which read the
// tables back and find everything in place.

#include "quorvel/net/network/apply/system_changes.h"
#include "quorvel/net/network/callers/caller_outbox.h"
#include "quorvel/net/network/linux_system/linux_net_system.h"

#include "quorvel/sys/system_commands.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::net {
namespace {

constexpr int NETWORKS = 200;
constexpr int STEADY_PASSES = 5;

struct PassTimes {
  double first_ms = 0;
  double steady_ms = 0;
};

base::IpAddress address_of(const char* text) {
  return base::IpAddress::parse(text).value();
}

ip::AdapterPlan network_plan() {
  return {*address_of("198.18.16.0").v4(), *address_of("fd12:3456:789a::").v6(),
          *address_of("198.18.16.7").v4(), *address_of("fd12:3456:789a::7").v6(), false};
}

double milliseconds_of(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

// The times of one adapter's passes; none when the system gives no adapter (no root, no TUN
// device) or a pass notes a problem.
std::optional<PassTimes> measure() {
  std::optional<PassTimes> times;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      return;
    }
    boost::asio::io_context io;
    base::testing::TempFolder folder;
    sys::ProcessCommandRunner runner;
    // The resolver file is the folder's: the names are not asked for, and nothing of the
    // machine's own is touched if they were.
    LinuxNetSystem system(io.get_executor(), runner,
                          {folder.path() / "state", folder.path() / "resolv.conf", ""});
    SystemChanges applier(system);
    base::Result<ChangeJournal> journal = load_change_journal(folder.path() / "state");
    base::Result<std::shared_ptr<AdapterHandle>> adapter = system.create_adapter();
    if (!journal || !adapter) {
      return;
    }
    AdapterRecord record;
    record.adapter = *adapter;
    Holders holders;
    CallerClaim& client = holders
                              .emplace(ip::NetCallerRole::Client,
                                       CallerClaim(make_caller_outbox(io.get_executor()).sender, 1,
                                                   std::chrono::steady_clock::now()))
                              .first->second;
    client.wishes.adapter_plan = network_plan();
    for (int i = 0; i < NETWORKS; ++i) {
      client.wishes.networks.push_back(
          {address_of(("10." + std::to_string(i) + ".0.0").c_str()), 16});
    }
    SharedAdapterState shared;
    auto pass = [&] {
      applier.apply_system_changes(record, holders, *journal, shared,
                                   base::SystemClock::instance().now());
    };
    PassTimes measured;
    measured.first_ms = milliseconds_of(pass);
    if (!record.problems.empty() || record.routes.size() != NETWORKS) {
      return;
    }
    for (int i = 0; i < STEADY_PASSES; ++i) {
      measured.steady_ms += milliseconds_of(pass) / STEADY_PASSES;
    }
    applier.remove_adapter_settings(record, *journal);
    times = measured;
  });
  worker.join();
  return times;
}

void BM_ApplyPass(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<PassTimes> times = measure();
    if (!times) {
      state.SkipWithError("no adapter in a network namespace of our own (needs root)");
      return;
    }
    state.counters["first_pass_ms"] = times->first_ms;
    state.counters["steady_pass_ms"] = times->steady_ms;
  }
}

BENCHMARK(BM_ApplyPass)->Iterations(1)->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_FIGURE(apply_pass_200_networks_first_ms, "BM_ApplyPass/iterations:1",
                     "first_pass_ms");
QUORVEL_BENCH_FIGURE(apply_pass_200_networks_steady_ms, "BM_ApplyPass/iterations:1",
                     "steady_pass_ms");

} // namespace
} // namespace quorvel::net
