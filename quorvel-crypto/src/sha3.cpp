/*
 * Computes SHA3-256 and SHA3-512 with a sponge over the 25-lane Keccak state. Input is XORed into
 * the first rate bytes, and the state is permuted whenever they fill. The first squeeze pads,
 * permutes and switches the sponge to output, after which absorbing is not allowed. One position
 * counter serves both phases, so input and output may come in pieces of any size.
 */
#include "quorvel/crypto/sha3.h"

#include "cpu_features.h"
#include "keccak_bmi.h"
#include "keccak_rounds.h"
#include "little_endian.h"
#include "quorvel/crypto/secret.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace quorvel::crypto {

namespace detail {

namespace {

// state bytes [position, position + bytes.size()) ^= bytes, whole lanes at a time where the
// position allows.
void xor_into_lanes(std::array<std::uint64_t, 25>& state, std::size_t position,
                    base::ByteView bytes) {
  // With position 5 and 20 bytes, the first loop takes 3 bytes up to the lane boundary, the second
  // two whole lanes, and the last the 1 byte left over.
  std::size_t i = 0;
  for (; i < bytes.size() && (position + i) % 8 != 0; ++i) {
    state[(position + i) / 8] ^= std::uint64_t{bytes[i]} << (8 * ((position + i) % 8));
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    state[(position + i) / 8] ^= load_le<std::uint64_t>(bytes.data() + i);
  }
  for (; i < bytes.size(); ++i) {
    state[(position + i) / 8] ^= std::uint64_t{bytes[i]} << (8 * ((position + i) % 8));
  }
}

// out = state bytes [position, position + out.size()).
void copy_from_lanes(const std::array<std::uint64_t, 25>& state, std::size_t position,
                     std::span<std::uint8_t> out) {
  std::size_t i = 0;
  const auto byte_at = [&state](std::size_t at) {
    return static_cast<std::uint8_t>(state[at / 8] >> (8 * (at % 8)));
  };
  for (; i < out.size() && (position + i) % 8 != 0; ++i) {
    out[i] = byte_at(position + i);
  }
  for (; i + 8 <= out.size(); i += 8) {
    store_le(out.data() + i, state[(position + i) / 8]);
  }
  for (; i < out.size(); ++i) {
    out[i] = byte_at(position + i);
  }
}

} // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& state) {
  if (cpu_has_bmi2() && avx2_forms_allowed()) {
    keccak_f1600_bmi(state.data());
  } else {
    keccak_permute(state.data());
  }
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {
  assert(rate > 0 && rate < 200 && rate % 8 == 0 && "a Keccak rate is whole lanes below 200 bytes");
}

KeccakSponge::~KeccakSponge() {
  secure_zero({reinterpret_cast<std::uint8_t*>(state_.data()), sizeof(state_)});
}

void KeccakSponge::absorb(base::ByteView data) {
  assert(!squeezing_ && "absorbing into a sponge that has already been squeezed");
  while (!data.empty()) {
    const std::size_t take = std::min(rate_ - position_, data.size());
    xor_into_lanes(state_, position_, data.first(take));
    position_ += take;
    data = data.subspan(take);
    // A full block is permuted at once, so position_ is below the rate whenever absorb returns and
    // pad has a free byte for the suffix.
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
  }
}

void KeccakSponge::pad() {
  // The suffix follows the input directly and 0x80 goes into the rate's last byte. When only one
  // byte is free both land in it: 0x06 ^ 0x80 = 0x86.
  state_[position_ / 8] ^= std::uint64_t{suffix_} << (8 * (position_ % 8));
  state_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(state_);
  position_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) {
    pad();
  }
  while (!out.empty()) {
    // Permuting only once more output is wanted saves a permutation when the output ends on a
    // block boundary.
    if (position_ == rate_) {
      keccak_f1600(state_);
      position_ = 0;
    }
    const std::size_t take = std::min(rate_ - position_, out.size());
    copy_from_lanes(state_, position_, out.first(take));
    position_ += take;
    out = out.subspan(take);
  }
}

} // namespace detail

std::array<std::uint8_t, 32> sha3_256(base::ByteView data) {
  // The rate is 200 bytes less twice the digest: 200 - 2 * 32 = 136 here, and 200 - 2 * 64 = 72
  // for the longer digest.
  detail::KeccakSponge sponge(136, 0x06);
  sponge.absorb(data);
  std::array<std::uint8_t, 32> digest{};
  sponge.squeeze(digest);
  return digest;
}

std::array<std::uint8_t, 64> sha3_512(base::ByteView data) {
  detail::KeccakSponge sponge(72, 0x06);
  sponge.absorb(data);
  std::array<std::uint8_t, 64> digest{};
  sponge.squeeze(digest);
  return digest;
}

} // namespace quorvel::crypto
