// ML-DSA-65 against OpenSSL's Ed25519, the classical half of every signature the system
// makes, so the ratios say what the post-quantum half adds.

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/crypto/ml_dsa.h"
#include "quorvel/crypto/openssl_ptr.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace quorvel::crypto {
namespace {

// A 32-byte value signed under a short context, like a session proof.
constexpr std::array<std::uint8_t, 32> MESSAGE = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                  23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 5> CONTEXT = {'b', 'e', 'n', 'c', 'h'};

// The fixed seed gives the same key pair on every run, so signing and verification times compare
// between runs.
MlDsa65KeyPair bench_key_pair() {
  std::array<std::uint8_t, ML_DSA_SEED_BYTES> seed{};
  seed[0] = 42;
  return ml_dsa_65_key_pair_from_seed(seed);
}

void BM_MlDsa65KeyPairFromSeed(benchmark::State& state) {
  std::array<std::uint8_t, ML_DSA_SEED_BYTES> seed{};
  for (auto _ : state) {
    MlDsa65KeyPair pair = ml_dsa_65_key_pair_from_seed(seed);
    benchmark::DoNotOptimize(pair.public_key.data());
    // Moves to another seed so the mean covers different keys; the byte wraps from 255 to 0, which
    // gives 256 seeds in turn.
    ++seed[0];
  }
}
BENCHMARK(BM_MlDsa65KeyPairFromSeed);

// Hedged signing with the pair's loaded key, as the system signs: signing time varies with the
// number of attempts, so the mean over many iterations is what counts.
void BM_MlDsa65Sign(benchmark::State& state) {
  const MlDsa65KeyPair pair = bench_key_pair();
  for (auto _ : state) {
    auto signature = ml_dsa_65_sign(pair.signing, MESSAGE, CONTEXT);
    if (!signature) {
      // SkipWithError does not leave the loop by itself, so the return has to follow it.
      state.SkipWithError("signing failed");
      return;
    }
    benchmark::DoNotOptimize(signature->data());
  }
}
BENCHMARK(BM_MlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
  const MlDsa65KeyPair pair = bench_key_pair();
  // Signs once from the secret key's bytes instead of the loaded key; this happens before the
  // loop, so its cost is not in the verification time.
  const auto signature = ml_dsa_65_sign(pair.secret_key.view(), MESSAGE, CONTEXT);
  if (!signature) {
    state.SkipWithError("signing failed");
    return;
  }
  for (auto _ : state) {
    // Message and context must be the ones signed above, since ML-DSA binds the context into the
    // signature.
    const bool valid = ml_dsa_65_verify(pair.public_key, MESSAGE, CONTEXT, *signature);
    if (!valid) {
      state.SkipWithError("verification failed");
      return;
    }
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_MlDsa65Verify);

// The 32 bytes are the Ed25519 private key itself, from which OpenSSL derives the public half, so
// one key object serves signing and verifying. The result is null if OpenSSL refuses it, which
// both callers check.
EvpPkeyPtr ed25519_key() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 42;
  return EvpPkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// One-shot EVP_DigestSign with a fresh initialisation per signature, as a caller does it.
void BM_Ed25519Sign(benchmark::State& state) {
  const EvpPkeyPtr key = ed25519_key();
  const EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature;
  for (auto _ : state) {
    // EVP_DigestSign reads the buffer's capacity from length and writes the signature's size back,
    // so it is set again for each signature.
    std::size_t length = signature.size();
    // The digest type stays null because Ed25519 does its own hashing and takes the message in one
    // call.
    if (key == nullptr || ctx == nullptr ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, MESSAGE.data(), MESSAGE.size()) != 1) {
      state.SkipWithError("Ed25519 signing failed");
      return;
    }
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const EvpPkeyPtr key = ed25519_key();
  const EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature;
  std::size_t length = signature.size();
  // One signature is made before timing starts, and each iteration verifies that same one.
  if (key == nullptr || ctx == nullptr ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, MESSAGE.data(), MESSAGE.size()) != 1) {
    state.SkipWithError("Ed25519 signing failed");
    return;
  }
  for (auto _ : state) {
    // Initialising again turns the context used for signing into a verifying one. A bad signature
    // gives 0 and other errors may be negative, so anything but 1 counts as failure.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature.data(), length, MESSAGE.data(), MESSAGE.size()) !=
            1) {
      state.SkipWithError("Ed25519 verification failed");
      return;
    }
  }
}
BENCHMARK(BM_Ed25519Verify);

// The names must match the registered benchmarks exactly. A signing ratio of 3 would mean that
// making both signatures in turn takes four times as long as Ed25519 alone.
QUORVEL_BENCH_RATIO(mldsa65_sign_vs_ed25519, "BM_MlDsa65Sign", "BM_Ed25519Sign",
                    quorvel::base::testing::RatioOf::Time);
QUORVEL_BENCH_RATIO(mldsa65_verify_vs_ed25519, "BM_MlDsa65Verify", "BM_Ed25519Verify",
                    quorvel::base::testing::RatioOf::Time);

} // namespace
} // namespace quorvel::crypto
