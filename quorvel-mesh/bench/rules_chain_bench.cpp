// Verifying a network's signed rules: a device that joins checks the whole chain of kept
// versions once (1000 sealed versions of a network of 500 devices), and afterwards one new
// version at a time against what it holds. Each run reports the peak of heap bytes that the
// check itself held, counted by this binary's allocation functions.

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Times the checking of signed rules and measures the heap each check needs. The replaced global
// allocation operators keep a running total of live bytes and its highest value, for the whole
// binary. Each benchmark prepares its input first, then in every iteration notes the live total,
// resets the peak to it and runs one check. The difference between peak and starting total is
// reported, so the input itself does not count.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Adds the block's usable size, not the requested one, because uncounted can ask for the same
// number again when the block is freed. A null pointer becomes bad_alloc.
void* counted(void* p) {
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  // fetch_add returns the total before the addition, so the size is added once more: 1000 live
  // bytes and a block of 64 give 1064.
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p != nullptr) {
    // The size must be read before free, while the pointer is still valid.
    live_bytes.fetch_sub(malloc_usable_size(p));
    std::free(p);
  }
}

} // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which counted would take for exhausted memory.
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n) {
  return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become 128.
  return counted(std::aligned_alloc(a, (n + a - 1) / a * a));
}
void* operator new[](std::size_t n, std::align_val_t align) {
  return operator new(n, align);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  uncounted(p);
}

namespace quorvel::mesh {
namespace {

constexpr std::uint64_t T0 = 1'700'000'000'000;
constexpr std::size_t DEVICES = 500;
constexpr std::size_t ADMINS = 2;

// 1000 sealed versions (and one more), each renewing one device, signed by two admins in turn.
const testing::RulesChainBuilder& chain_of_a_thousand() {
  // Built once, on the first call, which both benchmarks make before their timed loops.
  static const testing::RulesChainBuilder chain = [] {
    static const testing::DeviceKeys first = testing::device_keys(1);
    static const testing::DeviceKeys second = testing::device_keys(2);
    const testing::DeviceKeys* admins[] = {&first, &second};
    Document document = testing::network_of(admins, DEVICES - ADMINS, true);
    testing::RulesChainBuilder made;
    // The inclusive bound makes one version more than a device keeps; the second benchmark uses
    // that last one as its new version.
    for (std::size_t i = 0; i <= MAX_KEPT_HEADERS; ++i) {
      // Cycles through the indexes from ADMINS up: i = 0 renews device 2, i = 497 device 499, and
      // i = 498 device 2 again.
      document.devices[ADMINS + i % (DEVICES - ADMINS)].renewed_ms = T0 + i;
      made.add(document, i % 2 == 0 ? first : second, T0 + i);
    }
    return made;
  }();
  return chain;
}

// The peak must not be below the base, or the unsigned subtraction wraps; the loops ensure this by
// starting each peak at the base.
void report_peak(benchmark::State& state, std::size_t peak, std::size_t base) {
  state.counters["peak_heap_MiB"] =
      benchmark::Counter(static_cast<double>(peak - base) / (1024.0 * 1024.0));
}

void BM_VerifyChainOfAThousandVersions(benchmark::State& state) {
  const proto::TrustState received = chain_of_a_thousand().state(0, MAX_KEPT_HEADERS);
  std::size_t peak = 0;
  std::size_t base = 0;
  for (auto _ : state) {
    base = live_bytes.load();
    peak_bytes.store(base);
    auto known = check_first_rules_version(received);
    if (!known || known->headers.size() != MAX_KEPT_HEADERS) {
      state.SkipWithError("the chain did not verify");
      return;
    }
    benchmark::DoNotOptimize(known);
    peak = std::max(peak, peak_bytes.load());
  }
  report_peak(state, peak, base);
  state.counters["devices"] = DEVICES;
  state.counters["versions"] = MAX_KEPT_HEADERS;
}
BENCHMARK(BM_VerifyChainOfAThousandVersions)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_VerifyOneNewVersionAfterAThousand(benchmark::State& state) {
  const testing::RulesChainBuilder& chain = chain_of_a_thousand();
  auto held = check_first_rules_version(chain.state(0, MAX_KEPT_HEADERS));
  if (!held) {
    state.SkipWithError("the chain did not verify");
    return;
  }
  const proto::TrustState next = chain.state(MAX_KEPT_HEADERS, MAX_KEPT_HEADERS + 1);
  std::size_t peak = 0;
  std::size_t base = 0;
  for (auto _ : state) {
    base = live_bytes.load();
    peak_bytes.store(base);
    // Each iteration checks the same version against the same held state, at a time one
    // millisecond after that version's own.
    auto known = check_rules_chain(*held, next, T0 + MAX_KEPT_HEADERS + 1);
    if (!known) {
      state.SkipWithError("the version did not verify");
      return;
    }
    benchmark::DoNotOptimize(known);
    peak = std::max(peak, peak_bytes.load());
  }
  report_peak(state, peak, base);
}
BENCHMARK(BM_VerifyOneNewVersionAfterAThousand)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quorvel::mesh
