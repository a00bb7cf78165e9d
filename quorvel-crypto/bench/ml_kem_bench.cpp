// ML-KEM-768 against the classical exchange it is paired with in the hybrid TLS group: one
// full ML-KEM exchange (key generation, encapsulation, decapsulation) costs about as much as
// an X25519 exchange between two parties (two key generations and two derivations).

#include "quorvel/crypto/ml_kem.h"
#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace quorvel::crypto {
namespace {

void BM_MlKem768KeyGeneration(benchmark::State& state) {
  for (auto _ : state) {
    MlKem768KeyPair pair = ml_kem_768_generate_key_pair();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_MlKem768KeyGeneration);

// The key pair is made before the loop, so only encapsulation to one fixed key is timed.
void BM_MlKem768Encapsulation(benchmark::State& state) {
  const MlKem768KeyPair pair = ml_kem_768_generate_key_pair();
  for (auto _ : state) {
    auto encapsulation = ml_kem_768_encapsulate(pair.encapsulation_key);
    benchmark::DoNotOptimize(encapsulation);
  }
}
BENCHMARK(BM_MlKem768Encapsulation);

void BM_MlKem768Decapsulation(benchmark::State& state) {
  const MlKem768KeyPair pair = ml_kem_768_generate_key_pair();
  const auto encapsulation = ml_kem_768_encapsulate(pair.encapsulation_key);
  // The loop reads the ciphertext through this result, so a failure has to end the benchmark
  // first.
  if (!encapsulation) {
    state.SkipWithError("encapsulation failed");
    return;
  }
  for (auto _ : state) {
    auto shared = ml_kem_768_decapsulate(pair.decapsulation_key.view(), encapsulation->ciphertext);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_MlKem768Decapsulation);

// All three steps run inside the loop with a new key pair each time, so nothing is carried over
// between exchanges and the time covers the work of both sides.
void BM_MlKem768Exchange(benchmark::State& state) {
  for (auto _ : state) {
    const MlKem768KeyPair pair = ml_kem_768_generate_key_pair();
    auto encapsulation = ml_kem_768_encapsulate(pair.encapsulation_key);
    if (!encapsulation) {
      state.SkipWithError("encapsulation failed");
      return;
    }
    auto shared = ml_kem_768_decapsulate(pair.decapsulation_key.view(), encapsulation->ciphertext);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_MlKem768Exchange);

// On success the caller owns the new key. Any failure aborts the process, so the result needs no
// null check.
EvpPkeyPtr x25519_generate() {
  EVP_PKEY* key = nullptr;
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    std::abort();
  }
  return EvpPkeyPtr(key);
}

// Both keys are only borrowed: own must hold a private key, while peer needs just its public half.
// The peer can be set only after derive_init. length goes in as the buffer's 32 bytes, which is
// exactly the size of an X25519 secret.
std::array<std::uint8_t, 32> x25519_derive(EVP_PKEY* own, EVP_PKEY* peer) {
  std::array<std::uint8_t, 32> secret{};
  std::size_t length = secret.size();
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
    std::abort();
  }
  return secret;
}

// Each iteration makes two keys and derives twice, once per party, to match the full ML-KEM
// exchange above. The two derivations swap own and peer and so reach the same secret; both are
// computed because each side pays for its own.
void BM_X25519Exchange(benchmark::State& state) {
  for (auto _ : state) {
    const EvpPkeyPtr alice = x25519_generate();
    const EvpPkeyPtr bob = x25519_generate();
    auto alice_secret = x25519_derive(alice.get(), bob.get());
    auto bob_secret = x25519_derive(bob.get(), alice.get());
    benchmark::DoNotOptimize(alice_secret);
    benchmark::DoNotOptimize(bob_secret);
  }
}
BENCHMARK(BM_X25519Exchange);

// Compares whole exchanges, not single steps: at 50 microseconds for ML-KEM and 100 for X25519 the
// time ratio would be 0.5.
QUORVEL_BENCH_RATIO(mlkem768_vs_x25519, "BM_MlKem768Exchange", "BM_X25519Exchange",
                    quorvel::base::testing::RatioOf::Time);

} // namespace
} // namespace quorvel::crypto
