// BLAKE3 throughput against OpenSSL's SHA-256, and each BLAKE3 backend on its own.

#include "quorvel/crypto/blake3.h"

#include "blake3_backend.h"
#include "quorvel/base/bytes.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

using namespace quorvel;
using crypto::detail::Blake3Backend;

constexpr std::int64_t MIB = 1 << 20;

base::Bytes bench_input(std::int64_t len) {
  base::Bytes input(static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return input;
}

// The one-shot form, which hashes a large input on the helper threads as well.
void BM_Blake3(benchmark::State& state) {
  const base::Bytes input = bench_input(state.range(0));
  for (auto _ : state) {
    auto digest = crypto::blake3(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(MIB)->Arg(64 * MIB)->UseRealTime();

// One update of a hasher, all on the calling thread.
void BM_Blake3OneUpdate(benchmark::State& state) {
  const base::Bytes input = bench_input(state.range(0));
  for (auto _ : state) {
    crypto::Blake3 hasher = crypto::Blake3::hasher();
    hasher.update(input);
    auto digest = hasher.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3OneUpdate)->Arg(MIB)->Arg(64 * MIB);

// A stream fed in the pieces a file is read in: 4 KiB updates, against one update of all of it.
void BM_Blake3SmallUpdates(benchmark::State& state) {
  constexpr std::size_t PIECE = 4096;
  const base::Bytes input = bench_input(state.range(0));
  for (auto _ : state) {
    crypto::Blake3 hasher = crypto::Blake3::hasher();
    for (std::size_t at = 0; at < input.size(); at += PIECE) {
      hasher.update(base::ByteView(input).subspan(at, std::min(PIECE, input.size() - at)));
    }
    auto digest = hasher.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3SmallUpdates)->Arg(64 * MIB);

void BM_Sha256(benchmark::State& state) {
  const base::Bytes input = bench_input(state.range(0));
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (sha256 == nullptr || ctx == nullptr) {
    state.SkipWithError("OpenSSL has no SHA-256");
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex(ctx, sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest.data(), &digest_len) != 1) {
      state.SkipWithError("SHA-256 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha256);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(MIB);

QUORVEL_BENCH_RATIO(blake3_small_updates_vs_bulk, "BM_Blake3SmallUpdates/67108864",
                    "BM_Blake3OneUpdate/67108864", quorvel::base::testing::RatioOf::Time);
QUORVEL_BENCH_RATIO(blake3_vs_sha256, "BM_Blake3/1048576/real_time", "BM_Sha256/1048576",
                    quorvel::base::testing::RatioOf::Throughput);

// Each backend forced, to see what the SIMD forms gain over the portable one. The choice holds on
// the calling thread only, so the input is hashed there alone: the one-shot form would hash most of
// it on the helper threads with their own backend.
template <Blake3Backend Backend> void BM_Blake3Backend(benchmark::State& state) {
  if (!crypto::detail::is_supported(Backend)) {
    state.SkipWithError("this CPU cannot run the backend");
    return;
  }
  const crypto::detail::ForcedBlake3Backend forced(Backend);
  BM_Blake3OneUpdate(state);
}
BENCHMARK_TEMPLATE(BM_Blake3Backend, Blake3Backend::Portable)->Arg(MIB);
BENCHMARK_TEMPLATE(BM_Blake3Backend, Blake3Backend::Sse41)->Arg(MIB);
BENCHMARK_TEMPLATE(BM_Blake3Backend, Blake3Backend::Avx2)->Arg(MIB);
BENCHMARK_TEMPLATE(BM_Blake3Backend, Blake3Backend::Avx512)->Arg(MIB);

} // namespace
