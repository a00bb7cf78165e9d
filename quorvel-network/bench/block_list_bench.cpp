// A block list of half a million names: how long reading and installing it takes, and how many
// names per second the resolver's membership test answers against it (names under a listed
// one, and names that no list holds, each walking its suffixes).

#include "quorvel/network/lists/block_list_set.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::network {
namespace {

constexpr std::size_t LIST_NAMES = 500'000;

std::string half_a_million_names() {
  std::string text;
  for (std::size_t i = 0; i < LIST_NAMES; ++i) {
    text += "n" + std::to_string(i) + ".ads.example\n";
  }
  return text;
}

void BM_ReadAndInstallHalfAMillionNames(benchmark::State& state) {
  const std::string text = half_a_million_names();
  for (auto _ : state) {
    BlockListSet set;
    set.install("https://lists.example/bulk.txt", read_block_list_text(text, set));
    benchmark::DoNotOptimize(set.status());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LIST_NAMES));
}
BENCHMARK(BM_ReadAndInstallHalfAMillionNames)->Unit(benchmark::kMillisecond);

void BM_LookUpInHalfAMillionNames(benchmark::State& state) {
  BlockListSet set;
  set.install("https://lists.example/bulk.txt", read_block_list_text(half_a_million_names(), set));
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < 1024; ++i) {
    // Every other name lies under a listed one; the others are in no list.
    asked.push_back(i % 2 == 0 ? "www.n" + std::to_string(i * 487) + ".ads.example"
                               : "www.site" + std::to_string(i) + ".example.org");
  }
  std::size_t next = 0;
  std::size_t blocked = 0;
  for (auto _ : state) {
    blocked += set.name_is_blocked(asked[next]) ? 1 : 0;
    next = (next + 1) % asked.size();
  }
  benchmark::DoNotOptimize(blocked);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LookUpInHalfAMillionNames);

} // namespace
} // namespace quorvel::network
