#include "ml_dsa_sampling.h"

#include "cpu_features.h"
#include "keccak_x4.h"
#include "ml_dsa_packing.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/sha3.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvel::crypto::detail::ml_dsa {
namespace {

// Five blocks hold 280 candidates, which is enough for 256 coefficients nearly always
// (each three-byte candidate survives with probability q / 2^23).
constexpr std::size_t MATRIX_FIRST_BLOCKS = 5;
// Two blocks hold 544 nibbles, of which 256 survive with probability 9 / 16 each.
constexpr std::size_t SECRET_FIRST_BLOCKS = 2;
// The domain suffix of both SHAKE functions.
constexpr std::uint8_t SHAKE_SUFFIX = 0x1f;

// All ones when a == b, else zero, without a branch; a and b below 2^63.
constexpr std::uint64_t equal_mask(std::uint64_t a, std::uint64_t b) {
  return std::uint64_t{0} - (((a ^ b) - 1) >> 63);
}

// Parses three-byte candidates from `bytes` from `at` on into `a` from `count` on, keeping
// those below q; returns the new count.
int parse_uniform_from(Poly& a, int count, std::span<const std::uint8_t> bytes, std::size_t at) {
  for (; at + 3 <= bytes.size() && count < N; at += 3) {
    const std::int32_t candidate =
        bytes[at] | (bytes[at + 1] << 8) | ((bytes[at + 2] & 0x7f) << 16);
    if (candidate < Q) {
      a.c[count++] = candidate;
    }
  }
  return count;
}

#if defined(__x86_64__)

// For each mask of the eight candidates kept, the lanes that hold them, packed to the front.
struct KeptLanes {
  std::array<std::array<std::uint8_t, 8>, 256> of{};
};

constexpr KeptLanes make_kept_lanes() {
  KeptLanes table;
  for (std::size_t mask = 0; mask < 256; ++mask) {
    std::size_t to = 0;
    for (std::uint8_t lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1) != 0) {
        table.of[mask][to++] = lane;
      }
    }
  }
  return table;
}

constexpr KeptLanes KEPT_LANES = make_kept_lanes();

// parse_uniform_from on eight candidates (24 bytes) at a time while a whole register of them
// fits in both the input and the polynomial, then one by one. The matrix is public, so which
// candidates are kept may show.
[[gnu::target("avx2,popcnt")]] int parse_uniform_avx2(Poly& a, int count,
                                                      std::span<const std::uint8_t> bytes) {
  // Candidate k's three bytes at the bottom of its 32-bit lane; the high half of the register
  // starts eight bytes on, at byte 12 of the input.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4,
                                          5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low_23_bits = _mm256_set1_epi32(0x7fffff);
  const __m256i q = _mm256_set1_epi32(Q);
  std::size_t at = 0;
  // A load reads 32 bytes, eight more than the candidates it takes.
  for (; at + 32 <= bytes.size() && count <= N - 8; at += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + at));
    v = _mm256_permute4x64_epi64(v, 0x94); // words 0, 1, 1, 2
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low_23_bits);
    const auto kept =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i lanes = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(KEPT_LANES.of[kept].data())));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&a.c[count]),
                        _mm256_permutevar8x32_epi32(v, lanes));
    count += std::popcount(kept);
  }
  return parse_uniform_from(a, count, bytes, at);
}

#endif

// Parses three-byte candidates from `bytes` (a multiple of three long) into `a` from `count`
// on, keeping those below q; returns the new count.
int parse_uniform(Poly& a, int count, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (avx2_forms_allowed()) {
    return parse_uniform_avx2(a, count, bytes);
  }
#endif
  return parse_uniform_from(a, count, bytes, 0);
}

// Both the first read and later single blocks are whole multiples of 3 bytes.
static_assert(Shake128::RATE % 3 == 0);

void rej_ntt_poly(std::span<const std::uint8_t, SEED_BYTES> rho, std::uint8_t s, std::uint8_t r,
                  Poly& a) {
  Shake128 xof;
  xof.absorb(rho);
  const std::array<std::uint8_t, 2> index = {s, r};
  xof.absorb(index);

  std::array<std::uint8_t, MATRIX_FIRST_BLOCKS * Shake128::RATE> buffer{};
  xof.squeeze(buffer);
  int count = parse_uniform(a, 0, buffer);
  while (count < N) {
    const std::span<std::uint8_t> block = std::span(buffer).first(Shake128::RATE);
    xof.squeeze(block);
    count = parse_uniform(a, count, block);
  }
}

// rej_ntt_poly for the `entries` (two to four) entries from `first` on in row-major order, with
// four streams drawn at once.
void rej_ntt_polys(std::span<const std::uint8_t, SEED_BYTES> rho, Matrix& a, std::size_t first,
                   std::size_t entries) {
  std::array<std::array<std::uint8_t, SEED_BYTES + 2>, 4> inputs{};
  std::array<const std::uint8_t*, 4> input_pointers{};
  for (std::size_t j = 0; j < 4; ++j) {
    // Unused streams repeat the last entry; their output is dropped.
    const std::size_t entry = first + std::min(j, entries - 1);
    std::copy(rho.begin(), rho.end(), inputs[j].begin());
    inputs[j][SEED_BYTES] = static_cast<std::uint8_t>(entry % L);
    inputs[j][SEED_BYTES + 1] = static_cast<std::uint8_t>(entry / L);
    input_pointers[j] = inputs[j].data();
  }
  detail::KeccakSpongeX4 xof(Shake128::RATE, SHAKE_SUFFIX, input_pointers.data(), SEED_BYTES + 2);
  std::array<std::array<std::uint8_t, MATRIX_FIRST_BLOCKS * Shake128::RATE>, 4> buffers{};
  std::array<std::uint8_t*, 4> outputs{};
  for (std::size_t j = 0; j < 4; ++j) {
    outputs[j] = buffers[j].data();
  }
  xof.squeeze_blocks(outputs.data(), MATRIX_FIRST_BLOCKS);
  std::array<int, 4> counts{N, N, N, N};
  for (std::size_t j = 0; j < entries; ++j) {
    const std::size_t entry = first + j;
    counts[j] = parse_uniform(a[entry / L][entry % L], 0, buffers[j]);
  }
  // Rarely, one stream needs more: all four move on by a block.
  while (*std::min_element(counts.begin(), counts.end()) < N) {
    xof.squeeze_blocks(outputs.data(), 1);
    for (std::size_t j = 0; j < entries; ++j) {
      const std::size_t entry = first + j;
      counts[j] = parse_uniform(a[entry / L][entry % L], counts[j],
                                std::span(buffers[j]).first(Shake128::RATE));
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
  // Four entries at a time; one left over alone.
  constexpr std::size_t ENTRIES = K * L;
  std::size_t entry = 0;
  for (; ENTRIES - entry >= 2; entry += std::min<std::size_t>(4, ENTRIES - entry)) {
    rej_ntt_polys(rho, a, entry, std::min<std::size_t>(4, ENTRIES - entry));
  }
  if (entry < ENTRIES) {
    rej_ntt_poly(rho, static_cast<std::uint8_t>(entry % L), static_cast<std::uint8_t>(entry / L),
                 a[entry / L][entry % L]);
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

void next_mask(std::span<const std::uint8_t, CRH_BYTES> rho_second, MaskStreams& streams,
               PolyVec<L>& y) {
  constexpr std::size_t BYTES = packed_poly_bytes(Z_BITS);
  constexpr std::size_t BLOCKS = (BYTES + Shake256::RATE - 1) / Shake256::RATE;
  std::size_t r = 0;
  for (; r < streams.kept_count; ++r) {
    y[r] = streams.kept[r];
  }
  streams.kept_count = 0;

  std::array<std::array<std::uint8_t, CRH_BYTES + 2>, 4> inputs{};
  std::array<std::array<std::uint8_t, BLOCKS * Shake256::RATE>, 4> buffers{};
  std::array<const std::uint8_t*, 4> input_pointers{};
  std::array<std::uint8_t*, 4> outputs{};
  while (r < L) {
    for (std::size_t j = 0; j < 4; ++j) {
      const auto index = static_cast<std::uint16_t>(streams.next_index + j);
      std::copy(rho_second.begin(), rho_second.end(), inputs[j].begin());
      inputs[j][CRH_BYTES] = static_cast<std::uint8_t>(index);
      inputs[j][CRH_BYTES + 1] = static_cast<std::uint8_t>(index >> 8);
      input_pointers[j] = inputs[j].data();
      outputs[j] = buffers[j].data();
    }
    streams.next_index = static_cast<std::uint16_t>(streams.next_index + 4);
    detail::KeccakSpongeX4 xof(Shake256::RATE, SHAKE_SUFFIX, input_pointers.data(), CRH_BYTES + 2);
    xof.squeeze_blocks(outputs.data(), BLOCKS);
    static_assert(BLOCKS * Shake256::RATE >= MASK_READ_BYTES);
    for (std::size_t j = 0; j < 4; ++j) {
      Poly& to = r < L ? y[r++] : streams.kept[streams.kept_count++];
#if defined(__x86_64__)
      if (avx2_forms_allowed()) {
        avx2::unpack_mask(std::span(buffers[j]).first<MASK_READ_BYTES>(), to);
        continue;
      }
#endif
      bit_unpack<Z_BITS>(std::span(buffers[j]).first<BYTES>(), GAMMA1, to);
    }
  }
  secure_zero({buffers.front().data(), sizeof(buffers)});
  secure_zero({inputs.front().data(), sizeof(inputs)});
}

namespace portable {

void place_challenge(std::span<const std::uint8_t, TAU> positions, std::uint64_t signs, Poly& c) {
  // The challenge is built as bytes (0, 1 or 0xff for -1), eight to a word, so that each
  // step can touch every position cheaply.
  std::array<std::uint64_t, N / 8> bytes{};
  for (int i = N - TAU; i < N; ++i) {
    const std::uint32_t j = positions[static_cast<std::size_t>(i - (N - TAU))];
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
}

} // namespace portable

#if defined(__x86_64__)

namespace avx2 {

[[gnu::target("avx2")]] void unpack_mask(std::span<const std::uint8_t, MASK_READ_BYTES> bytes,
                                         Poly& y) {
  static_assert(Z_BITS == 20, "the byte spread below is the one of 20-bit fields");
  // Field k of a group of eight starts at bit 20k: its three bytes to the bottom of lane k,
  // then shifted by 0 or 4. The high half of the register starts eight bytes on.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1, 2, 3,
                                          4, -1, 4, 5, 6, -1, 7, 8, 9, -1, 9, 10, 11, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i field = _mm256_set1_epi32((1 << Z_BITS) - 1);
  const __m256i gamma1 = _mm256_set1_epi32(GAMMA1);
  for (std::size_t g = 0; g < N / 8; ++g) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + 20 * g));
    v = _mm256_permute4x64_epi64(v, 0x94); // words 0, 1, 1, 2
    v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(v, spread), shifts), field);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&y.c[8 * g]), _mm256_sub_epi32(gamma1, v));
  }
}

// As the portable form, with the 256 positions in eight registers of 32 bytes: each step
// compares every position with j and with i, so neither shows in the timing.
[[gnu::target("avx2")]] void place_challenge(std::span<const std::uint8_t, TAU> positions,
                                             std::uint64_t signs, Poly& c) {
  constexpr std::size_t REGISTERS = N / 32;
  __m256i bytes[REGISTERS];
  __m256i index[REGISTERS];
  const __m256i first_index =
      _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
#pragma GCC unroll 8
  for (std::size_t r = 0; r < REGISTERS; ++r) {
    bytes[r] = _mm256_setzero_si256();
    index[r] = _mm256_add_epi8(first_index, _mm256_set1_epi8(static_cast<char>(32 * r)));
  }
  // Positions i run over the top TAU bytes, which sit in the last registers.
  constexpr std::size_t I_FROM = (N - TAU) / 32;
  for (int i = N - TAU; i < N; ++i) {
    const std::uint8_t j = positions[static_cast<std::size_t>(i - (N - TAU))];
    const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x01 | (0xfe & (0 - (signs & 1)))));
    signs >>= 1;
    const __m256i j_all = _mm256_set1_epi8(static_cast<char>(j));
    __m256i moved = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (std::size_t r = 0; r < REGISTERS; ++r) {
      const __m256i hit = _mm256_cmpeq_epi8(index[r], j_all);
      moved = _mm256_or_si256(moved, _mm256_and_si256(bytes[r], hit));
      bytes[r] = _mm256_blendv_epi8(bytes[r], sign, hit);
    }
    // The one byte that was c[j], in every byte.
    moved = _mm256_or_si256(moved, _mm256_permute2x128_si256(moved, moved, 0x01));
    moved = _mm256_or_si256(moved, _mm256_srli_si256(moved, 8));
    moved = _mm256_or_si256(moved, _mm256_srli_si256(moved, 4));
    moved = _mm256_or_si256(moved, _mm256_srli_si256(moved, 2));
    moved = _mm256_or_si256(moved, _mm256_srli_si256(moved, 1));
    moved = _mm256_broadcastb_epi8(_mm256_castsi256_si128(moved));
    // c[i] takes the old c[j], unless j is i itself.
    const __m256i j_is_i = _mm256_cmpeq_epi8(j_all, _mm256_set1_epi8(static_cast<char>(i)));
    const __m256i value = _mm256_blendv_epi8(moved, sign, j_is_i);
    const __m256i i_all = _mm256_set1_epi8(static_cast<char>(i));
#pragma GCC unroll 8
    for (std::size_t r = I_FROM; r < REGISTERS; ++r) {
      bytes[r] = _mm256_blendv_epi8(bytes[r], value, _mm256_cmpeq_epi8(index[r], i_all));
    }
  }
  // Each byte widened to its coefficient, sign and all.
#pragma GCC unroll 8
  for (std::size_t r = 0; r < REGISTERS; ++r) {
    const __m128i halves[2] = {_mm256_castsi256_si128(bytes[r]),
                               _mm256_extracti128_si256(bytes[r], 1)};
    for (std::size_t h = 0; h < 2; ++h) {
      std::int32_t* out = &c.c[32 * r + 16 * h];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi8_epi32(halves[h]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                          _mm256_cvtepi8_epi32(_mm_srli_si128(halves[h], 8)));
    }
  }
}

} // namespace avx2

#endif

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

  // The positions first: only the refusal of a stream byte, which is then thrown away,
  // decides how many bytes are read.
  std::array<std::uint8_t, TAU> positions{};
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
    positions[static_cast<std::size_t>(i - (N - TAU))] = static_cast<std::uint8_t>(j);
  }
#if defined(__x86_64__)
  if (avx2_forms_allowed()) {
    avx2::place_challenge(positions, signs, c);
  } else {
    portable::place_challenge(positions, signs, c);
  }
#else
  portable::place_challenge(positions, signs, c);
#endif
  secure_zero(positions);
  secure_zero(buffer);
}

} // namespace quorvel::crypto::detail::ml_dsa
