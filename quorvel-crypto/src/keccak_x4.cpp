/*
 * Runs four Keccak sponges over one interleaved state. The constructor absorbs and pads the inputs
 * without permuting; squeezing permutes before reading each block, so the first squeeze completes
 * the absorption and later calls continue the streams.
 */
#include "keccak_x4.h"
#include "cpu_features.h"
#include "little_endian.h"

#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/sha3.h"

#include <array>
#include <cassert>
#include <cstring>
#include <span>

namespace quorvel::crypto::detail {
namespace {

// Gathers each state with a stride of four, permutes it and scatters it back; the copy is wiped
// because it holds sponge state.
void keccak_f1600_x4_scalar(std::uint64_t* state) {
  for (std::size_t j = 0; j < 4; ++j) {
    std::array<std::uint64_t, 25> one{};
    for (std::size_t i = 0; i < one.size(); ++i) {
      one[i] = state[4 * i + j];
    }
    keccak_f1600(one);
    for (std::size_t i = 0; i < one.size(); ++i) {
      state[4 * i + j] = one[i];
    }
    secure_zero({reinterpret_cast<std::uint8_t*>(one.data()), sizeof(one)});
  }
}

} // namespace

void keccak_f1600_x4(std::uint64_t* state) {
#if defined(__x86_64__)
  if (avx2_forms_allowed()) {
    // AVX-512VL is considered only once AVX2 forms are allowed, so disallowing those forces the
    // scalar path.
    if (cpu_has_avx512vl()) {
      keccak_f1600_x4_avx512vl(state);
    } else {
      keccak_f1600_x4_avx2(state);
    }
    return;
  }
#endif
  keccak_f1600_x4_scalar(state);
}

KeccakSpongeX4::KeccakSpongeX4(std::size_t rate, std::uint8_t suffix,
                               const std::uint8_t* const inputs[4], std::size_t input_len)
    : rate_(rate) {
  assert(rate > 0 && rate < 200 && rate % 8 == 0 && "a Keccak rate is whole lanes below 200 bytes");
  // Leaves room for the suffix byte. With rate 136 and 34 input bytes, the suffix lands in word 4
  // at bit 16 and 0x80 in word 16 at bit 56.
  assert(input_len < rate && "a four-way sponge takes inputs shorter than one block");
  for (std::size_t j = 0; j < 4; ++j) {
    std::size_t b = 0;
    for (; b + 8 <= input_len; b += 8) {
      state_[4 * (b / 8) + j] ^= load_le<std::uint64_t>(inputs[j] + b);
    }
    for (; b < input_len; ++b) {
      state_[4 * (b / 8) + j] ^= std::uint64_t{inputs[j][b]} << (8 * (b % 8));
    }
    state_[4 * (input_len / 8) + j] ^= std::uint64_t{suffix} << (8 * (input_len % 8));
    state_[4 * ((rate - 1) / 8) + j] ^= std::uint64_t{0x80} << (8 * ((rate - 1) % 8));
  }
}

KeccakSpongeX4::~KeccakSpongeX4() {
  secure_zero({reinterpret_cast<std::uint8_t*>(state_), sizeof(state_)});
}

// Each output needs room for blocks * rate_ bytes.
void KeccakSpongeX4::squeeze_blocks(std::uint8_t* const outputs[4], std::size_t blocks) {
  for (std::size_t block = 0; block < blocks; ++block) {
    keccak_f1600_x4(state_);
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t* out = outputs[j] + block * rate_;
      for (std::size_t w = 0; w < rate_ / 8; ++w) {
        store_le(out + 8 * w, state_[4 * w + j]);
      }
    }
  }
}

} // namespace quorvel::crypto::detail
