#include "ml_dsa_sampling.h"

#include "ml_dsa_packing.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/sha3.h"

#include <cstddef>

namespace quorvel::crypto::detail::ml_dsa {
namespace {

// Five blocks hold 280 candidates, which is enough for 256 coefficients nearly always
// (each three-byte candidate survives with probability q / 2^23).
constexpr std::size_t MATRIX_FIRST_BLOCKS = 5;
// Two blocks hold 544 nibbles, of which 256 survive with probability 9 / 16 each.
constexpr std::size_t SECRET_FIRST_BLOCKS = 2;

// All ones when a == b, else zero, without a branch; a and b below 2^63.
constexpr std::uint64_t equal_mask(std::uint64_t a, std::uint64_t b) {
  return std::uint64_t{0} - (((a ^ b) - 1) >> 63);
}

void rej_ntt_poly(std::span<const std::uint8_t, SEED_BYTES> rho, std::uint8_t s, std::uint8_t r,
                  Poly& a) {
  Shake128 xof;
  xof.absorb(rho);
  const std::array<std::uint8_t, 2> index = {s, r};
  xof.absorb(index);

  std::array<std::uint8_t, MATRIX_FIRST_BLOCKS * Shake128::RATE> buffer{};
  xof.squeeze(buffer);
  std::size_t available = buffer.size();
  std::size_t at = 0;
  int count = 0;
  while (count < N) {
    // Both the first read and later single blocks are whole multiples of 3 bytes.
    static_assert(Shake128::RATE % 3 == 0);
    if (at == available) {
      available = Shake128::RATE;
      xof.squeeze(std::span(buffer).first(available));
      at = 0;
    }
    const std::int32_t candidate =
        buffer[at] | (buffer[at + 1] << 8) | ((buffer[at + 2] & 0x7f) << 16);
    at += 3;
    if (candidate < Q) {
      a.c[count++] = candidate;
    }
  }
}

void rej_bounded_poly(std::span<const std::uint8_t, CRH_BYTES> rho_prime, std::uint16_t index,
                      Poly& a) {
  static_assert(ETA == 4, "the nibble test below is the one for eta = 4");
  Shake256 xof;
  xof.absorb(rho_prime);
  const std::array<std::uint8_t, 2> encoded_index = {static_cast<std::uint8_t>(index),
                                                     static_cast<std::uint8_t>(index >> 8)};
  xof.absorb(encoded_index);

  std::array<std::uint8_t, SECRET_FIRST_BLOCKS * Shake256::RATE> buffer{};
  xof.squeeze(buffer);
  std::size_t available = buffer.size();
  std::size_t at = 0;
  int count = 0;
  while (count < N) {
    if (at == available) {
      available = Shake256::RATE;
      xof.squeeze(std::span(buffer).first(available));
      at = 0;
    }
    const std::int32_t byte = buffer[at++];
    for (const std::int32_t nibble : {byte & 15, byte >> 4}) {
      if (count < N) {
        // Always store, then keep the value by advancing only when the nibble is below 9.
        a.c[count] = ETA - nibble;
        count += static_cast<int>(static_cast<std::uint32_t>(nibble - 9) >> 31);
      }
    }
  }
  secure_zero(buffer);
}

} // namespace

void expand_a(std::span<const std::uint8_t, SEED_BYTES> rho, Matrix& a) {
  for (std::size_t r = 0; r < K; ++r) {
    for (std::size_t s = 0; s < L; ++s) {
      rej_ntt_poly(rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r), a[r][s]);
    }
  }
}

void expand_s(std::span<const std::uint8_t, CRH_BYTES> rho_prime, PolyVec<L>& s1, PolyVec<K>& s2) {
  for (std::size_t r = 0; r < L; ++r) {
    rej_bounded_poly(rho_prime, static_cast<std::uint16_t>(r), s1[r]);
  }
  for (std::size_t r = 0; r < K; ++r) {
    rej_bounded_poly(rho_prime, static_cast<std::uint16_t>(r + L), s2[r]);
  }
}

void expand_mask(std::span<const std::uint8_t, CRH_BYTES> rho_second, std::uint16_t kappa,
                 PolyVec<L>& y) {
  std::array<std::uint8_t, packed_poly_bytes(Z_BITS)> buffer{};
  for (std::size_t r = 0; r < L; ++r) {
    const auto index = static_cast<std::uint16_t>(kappa + r);
    const std::array<std::uint8_t, 2> encoded_index = {static_cast<std::uint8_t>(index),
                                                       static_cast<std::uint8_t>(index >> 8)};
    Shake256 xof;
    xof.absorb(rho_second);
    xof.absorb(encoded_index);
    xof.squeeze(buffer);
    bit_unpack<Z_BITS>(buffer, GAMMA1, y[r]);
  }
  secure_zero(buffer);
}

void sample_in_ball(std::span<const std::uint8_t, C_TILDE_BYTES> c_tilde, Poly& c) {
  Shake256 xof;
  xof.absorb(c_tilde);
  std::array<std::uint8_t, Shake256::RATE> buffer{};
  xof.squeeze(buffer);

  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) {
    signs |= static_cast<std::uint64_t>(buffer[i]) << (8 * i);
  }
  std::size_t at = 8;

  // The challenge is built as bytes (0, 1 or 0xff for -1), eight to a word, so that each
  // step can touch every position cheaply.
  std::array<std::uint64_t, N / 8> bytes{};
  for (int i = N - TAU; i < N; ++i) {
    std::uint32_t j = 0;
    while (true) {
      if (at == buffer.size()) {
        xof.squeeze(buffer);
        at = 0;
      }
      j = buffer[at++];
      if (j <= static_cast<std::uint32_t>(i)) {
        break;
      }
    }
    // 0x01 for +1, 0xff for -1.
    const std::uint64_t sign = 0x01 | (0xfe & (std::uint64_t{0} - (signs & 1)));
    signs >>= 1;
    // c[i] = c[j]; c[j] = sign, touching every word so that j stays hidden. Positions above i
    // are still zero and j <= i, so the pass over the whole polynomial changes nothing there.
    // Shifts by a variable amount take constant time.
    const unsigned j_shift = 8 * (j & 7);
    const std::uint64_t j_lane = std::uint64_t{0xff} << j_shift;
    std::uint64_t moved = 0;
    for (std::size_t w = 0; w < bytes.size(); ++w) {
      const std::uint64_t hit = j_lane & equal_mask(w, j >> 3);
      moved |= bytes[w] & hit;
      bytes[w] = (bytes[w] & ~hit) | ((sign << j_shift) & hit);
    }
    // c[i] was zero before this step: it takes the old c[j], unless j is i itself.
    moved >>= j_shift;
    const std::uint64_t j_is_i = equal_mask(j, static_cast<std::uint64_t>(i));
    const unsigned i_shift = 8 * (i & 7);
    std::uint64_t& word_of_i = bytes[i / 8];
    word_of_i &= ~(std::uint64_t{0xff} << i_shift);
    word_of_i |= ((moved & ~j_is_i) | (sign & j_is_i)) << i_shift;
  }
  for (int k = 0; k < N; ++k) {
    c.c[k] = static_cast<std::int8_t>(bytes[k / 8] >> (8 * (k & 7)));
  }
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), sizeof bytes));
  secure_zero(buffer);
}

} // namespace quorvel::crypto::detail::ml_dsa
