// Sealing one 1400-byte packet with AES-256-GCM: the vector forms against OpenSSL with a
// context kept across packets, as the QUIC packet protection uses them.

#include "quorvel/crypto/aes_gcm.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace {

using namespace quorvel;

// Both benchmarks seal this many bytes per iteration; the header is authenticated as well but left
// out of the byte count.
constexpr std::size_t PACKET_BYTES = 1400;
constexpr std::size_t HEADER_BYTES = 21;

// The payload has room for the tag behind the 1400 bytes, since both benchmarks seal in place.
// Each iteration therefore encrypts the ciphertext the last one left, which costs the same because
// only the length matters.
struct Packet {
  std::array<std::uint8_t, crypto::AES256_KEY_BYTES> key{};
  std::array<std::uint8_t, crypto::GCM_NONCE_BYTES> nonce{};
  std::array<std::uint8_t, HEADER_BYTES> header{};
  base::Bytes payload = base::Bytes(PACKET_BYTES + crypto::GCM_TAG_BYTES, 0x5a);
  Packet() {
    for (std::size_t i = 0; i < key.size(); ++i) {
      key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
  }
  // A new nonce per packet, as the packet number gives one.
  void next(std::uint64_t number) { nonce[11] = static_cast<std::uint8_t>(number); }
};

void BM_VectorAes256GcmSeal(benchmark::State& state) {
  Packet packet;
  // The benchmark argument is the enumerator's number, cast back here to pick the form.
  auto gcm = crypto::VectorAes256Gcm::make(crypto::Aes256Key(packet.key),
                                           static_cast<crypto::GcmVectorWidth>(state.range(0)));
  // Returning here also keeps the loop from dereferencing an empty gcm.
  if (!gcm) {
    state.SkipWithError("this CPU lacks the instructions of this form");
    return;
  }
  std::uint64_t number = 0;
  for (auto _ : state) {
    packet.next(number++);
    gcm->seal(crypto::GcmNonce(packet.nonce), packet.header,
              base::ByteView(packet.payload).first(PACKET_BYTES), packet.payload.data());
    benchmark::DoNotOptimize(packet.payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_BYTES));
}
// Each argument becomes the suffix of the benchmark's name, so the "/0" in the ratio below picks
// the form whose enumerator is 0.
BENCHMARK(BM_VectorAes256GcmSeal)
    ->Arg(static_cast<int>(crypto::GcmVectorWidth::Bits256))
    ->Arg(static_cast<int>(crypto::GcmVectorWidth::Bits512));

void BM_OpenSslAes256GcmSeal(benchmark::State& state) {
  Packet packet;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, packet.key.data(), nullptr);
  int len = 0;
  std::uint64_t number = 0;
  for (auto _ : state) {
    packet.next(number++);
    // Null cipher and key keep those set before the loop, so only the nonce changes and the key
    // schedule is not computed again.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, packet.nonce.data());
    // A null output makes OpenSSL take the header as associated data, which has to come before the
    // payload.
    EVP_EncryptUpdate(ctx, nullptr, &len, packet.header.data(), HEADER_BYTES);
    EVP_EncryptUpdate(ctx, packet.payload.data(), &len, packet.payload.data(), PACKET_BYTES);
    // GCM writes no bytes here, but this call completes the tag, so it must precede reading it.
    EVP_EncryptFinal_ex(ctx, packet.payload.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::GCM_TAG_BYTES,
                        packet.payload.data() + PACKET_BYTES);
    benchmark::DoNotOptimize(packet.payload.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET_BYTES));
}
BENCHMARK(BM_OpenSslAes256GcmSeal);

QUORVEL_BENCH_RATIO(aes256_gcm_packet_vector_vs_openssl, "BM_VectorAes256GcmSeal/0",
                    "BM_OpenSslAes256GcmSeal", quorvel::base::testing::RatioOf::Time);

} // namespace
