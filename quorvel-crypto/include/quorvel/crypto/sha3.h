#pragma once
// SHA-3 hashes and SHAKE extendable-output functions (FIPS 202) on Keccak-f[1600].
//
// The fixed-length hashes take their whole input at once. SHAKE absorbs in any number of
// pieces and then squeezes any number of pieces that continue one output stream: squeezing
// 10 bytes and then 20 yields the same 30 bytes as squeezing 30 at once. Absorbing after the
// first squeeze is a bug. Sponge states are zeroed when they go away, since ML-KEM and ML-DSA
// feed secret seeds through them.

#include "quorvel/base/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto {

std::array<std::uint8_t, 32> sha3_256(base::ByteView data);
std::array<std::uint8_t, 64> sha3_512(base::ByteView data);

namespace detail {

// Keccak-f[1600] in place; lane x + 5y holds the state bits at column x, row y.
void keccak_f1600(std::array<std::uint64_t, 25>& state);

// A Keccak sponge of one rate (bytes per block) and domain-separation suffix (the bits that
// FIPS 202 appends before the pad10*1 padding, as one byte: 0x06 for SHA-3, 0x1f for SHAKE).
class KeccakSponge {
public:
  KeccakSponge(std::size_t rate, std::uint8_t suffix);
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  void absorb(base::ByteView data);
  // The first call pads the input; later calls continue the output stream.
  void squeeze(std::span<std::uint8_t> out);

private:
  void pad();

  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::uint8_t suffix_;
  // Bytes of the current block absorbed or squeezed so far, 0..rate_.
  std::size_t position_ = 0;
  bool squeezing_ = false;
};

} // namespace detail

// SHAKE128: 168-byte blocks, up to 128-bit security.
class Shake128 {
public:
  static constexpr std::size_t RATE = 168;

  // Must not be called after `squeeze`.
  void absorb(base::ByteView data) { sponge_.absorb(data); }
  void squeeze(std::span<std::uint8_t> out) { sponge_.squeeze(out); }

private:
  detail::KeccakSponge sponge_{RATE, 0x1f};
};

// SHAKE256: 136-byte blocks, up to 256-bit security.
class Shake256 {
public:
  static constexpr std::size_t RATE = 136;

  // Must not be called after `squeeze`.
  void absorb(base::ByteView data) { sponge_.absorb(data); }
  void squeeze(std::span<std::uint8_t> out) { sponge_.squeeze(out); }

private:
  detail::KeccakSponge sponge_{RATE, 0x1f};
};

} // namespace quorvel::crypto
