#pragma once
// Two ways of doing the same work, measured in pairs: right after each other and in turns which
// goes first, so that both ways of a pair meet the same load of the machine. A shared machine
// gives a run's threads a share that swings from one moment to the next by more than two ways
// of moving the same bytes differ, so a ratio of two separate runs says more about the moment
// than about the ways.
//
//     const PairedSeconds paired = measure_pairs(PAIRS, [&](int way) -> std::optional<double> {
//       return way == 0 ? relayed_seconds() : direct_seconds();
//     });
//     report_pairs(state, paired, "relay_vs_direct", BYTES,
//                  {"relay_bytes_per_second", "direct_bytes_per_second"});

#include "quorvel/base/testing/median.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::base::testing {

// Way 0 is the way measured, way 1 its yardstick.
struct PairedSeconds {
  // For each pair, way 1's seconds over way 0's: way 0's throughput against way 1's, as both
  // move the same work.
  std::vector<double> ratios;
  // Each way's seconds over all pairs.
  std::array<double, 2> seconds{};
};

// The seconds `work()` took, when what it returned says it succeeded; none when it failed.
template <class Work> std::optional<double> seconds_of(Work work) {
  const auto started = std::chrono::steady_clock::now();
  if (!work()) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Runs `pairs` pairs of `run(way)`, way 0 first in even pairs and way 1 first in odd ones; each
// run returns the seconds it took, or none when it failed. A failure ends the measuring: the
// pairs measured until then are kept, so fewer than `pairs` ratios tell that one failed.
template <class Run> PairedSeconds measure_pairs(int pairs, Run run) {
  PairedSeconds paired;
  for (int pair = 0; pair < pairs; ++pair) {
    std::array<double, 2> took{};
    for (int turn = 0; turn < 2; ++turn) {
      const int way = (pair + turn) % 2;
      const std::optional<double> seconds = run(way);
      if (!seconds) {
        return paired;
      }
      took[way] = *seconds;
      paired.seconds[way] += *seconds;
    }
    paired.ratios.push_back(took[1] / took[0]);
  }
  return paired;
}

// What every paired benchmark reports (`State` is Google Benchmark's): the median of the pairs'
// ratios as the counter `ratio`, the lowest as "lowest_pair", and each way's bytes per second
// over all its runs as the counters `rates`, when each run moved `bytes`. Nothing without a
// pair.
template <class State>
void report_pairs(State& state, PairedSeconds paired, const std::string& ratio, std::uint64_t bytes,
                  const std::array<std::string, 2>& rates) {
  if (paired.ratios.empty()) {
    return;
  }
  const auto runs = static_cast<double>(paired.ratios.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * bytes * paired.ratios.size()));
  state.counters["lowest_pair"] = *std::min_element(paired.ratios.begin(), paired.ratios.end());
  state.counters[ratio] = median(paired.ratios);
  for (int way = 0; way < 2; ++way) {
    state.counters[rates[way]] = static_cast<double>(bytes) * runs / paired.seconds[way];
  }
}

} // namespace quorvel::base::testing
