#include "ml_kem_poly.h"

#include "cpu_features.h"
#include "keccak_x4.h"
#include "little_endian.h"
#include "ml_kem_zetas.h"
#include "quorvel/crypto/sha3.h"

#include <algorithm>

namespace quorvel::crypto::detail::ml_kem {

namespace {

// The domain suffix of both SHAKE functions.
constexpr std::uint8_t SHAKE_SUFFIX = 0x1f;
// Squeezed at once for a matrix entry: three blocks are nearly always enough (each gives 112
// candidates, about 81% accepted).
constexpr std::size_t SAMPLE_NTT_FIRST_BLOCKS = 3;
// PRF output for one noise polynomial: four bits per coefficient.
constexpr std::size_t CBD2_BYTES = 2 * N / 4;

// 2^32 mod q.
constexpr std::int16_t MONTGOMERY_SQUARED = 1353;

constexpr bool compress_is_exact() {
  for (std::uint16_t x = 0; x < Q; ++x) {
    // round(2^d x / q) for d = 1, 4, 10, in exact integer arithmetic.
    const auto exact = [x](int d) {
      return ((2u * (std::uint32_t{x} << d) + Q) / (2u * Q)) % (1u << d);
    };
    if (compress<1>(x) != exact(1) || compress<4>(x) != exact(4) || compress<10>(x) != exact(10)) {
      return false;
    }
  }
  return true;
}
static_assert(compress_is_exact());

std::int16_t multiply_montgomery(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(std::int32_t{a} * b);
}

// The representative in 0..q-1 of a coefficient.
std::uint16_t canonical(std::int16_t a) {
  std::int16_t r = barrett_reduce(a);
  r = static_cast<std::int16_t>(r + ((r >> 15) & Q));
  return static_cast<std::uint16_t>(r);
}

// x mod q for x in 0..2q-1, without a branch.
std::int16_t subtract_q_if_needed(std::int16_t x) {
  x = static_cast<std::int16_t>(x - Q);
  return static_cast<std::int16_t>(x + ((x >> 15) & Q));
}

// Parses 12-bit candidates from `bytes` (a multiple of three long) into `p` from `count` on,
// keeping those below q; returns the new count.
std::size_t rejection_sample(Poly& p, std::size_t count, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  // While two more values fit, both candidates are stored and the count advances past the
  // accepted ones, which avoids a mispredicted branch per rejection; a rejected value is
  // overwritten by the next one.
  for (; i + 3 <= bytes.size() && count + 2 <= N; i += 3) {
    const auto d1 = static_cast<std::int16_t>(bytes[i] | ((bytes[i + 1] & 0x0f) << 8));
    const auto d2 = static_cast<std::int16_t>((bytes[i + 1] >> 4) | (bytes[i + 2] << 4));
    p.coeffs[count] = d1;
    count += static_cast<std::size_t>(d1 < Q);
    p.coeffs[count] = d2;
    count += static_cast<std::size_t>(d2 < Q);
  }
  for (; i + 3 <= bytes.size() && count < N; i += 3) {
    const auto d1 = static_cast<std::int16_t>(bytes[i] | ((bytes[i + 1] & 0x0f) << 8));
    const auto d2 = static_cast<std::int16_t>((bytes[i + 1] >> 4) | (bytes[i + 2] << 4));
    if (d1 < Q) {
      p.coeffs[count++] = d1;
    }
    if (d2 < Q && count < N) {
      p.coeffs[count++] = d2;
    }
  }
  return count;
}

// One pair of a transform-domain product: (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma, times 2^-16.
void multiply_pair(std::int16_t* r, const std::int16_t* a, const std::int16_t* b,
                   std::int16_t gamma) {
  r[0] = static_cast<std::int16_t>(multiply_montgomery(multiply_montgomery(a[1], b[1]), gamma) +
                                   multiply_montgomery(a[0], b[0]));
  r[1] =
      static_cast<std::int16_t>(multiply_montgomery(a[0], b[1]) + multiply_montgomery(a[1], b[0]));
}

} // namespace

std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * Q_INVERSE);
  return static_cast<std::int16_t>((a - std::int32_t{t} * Q) >> 16);
}

std::int16_t barrett_reduce(std::int16_t a) {
  const std::int32_t t = ((BARRETT_MULTIPLIER * a + (1 << 25)) >> 26) * Q;
  return static_cast<std::int16_t>(a - t);
}

void reduce(Poly& p) {
  for (std::int16_t& c : p.coeffs) {
    c = barrett_reduce(c);
  }
}

void add(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < N; ++i) {
    r.coeffs[i] = static_cast<std::int16_t>(r.coeffs[i] + a.coeffs[i]);
  }
}

void subtract_from(Poly& r, const Poly& a) {
  for (std::size_t i = 0; i < N; ++i) {
    r.coeffs[i] = static_cast<std::int16_t>(a.coeffs[i] - r.coeffs[i]);
  }
}

void to_montgomery(Poly& p) {
  for (std::int16_t& c : p.coeffs) {
    c = multiply_montgomery(c, MONTGOMERY_SQUARED);
  }
}

void portable::ntt(Poly& p) {
  // Cooley-Tukey butterflies; each of the seven layers grows coefficients by less than q,
  // so they stay below 8q < 2^15 until the final reduction.
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < N; start += 2 * len) {
      const std::int16_t zeta = ZETAS[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = multiply_montgomery(zeta, p.coeffs[j + len]);
        p.coeffs[j + len] = static_cast<std::int16_t>(p.coeffs[j] - t);
        p.coeffs[j] = static_cast<std::int16_t>(p.coeffs[j] + t);
      }
    }
  }
  reduce(p);
}

void portable::inverse_ntt(Poly& p) {
  // Gentleman-Sande butterflies with the twiddle factors in reverse; sums are reduced at
  // once so that they never grow.
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < N; start += 2 * len) {
      const std::int16_t zeta = ZETAS[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = p.coeffs[j];
        p.coeffs[j] = barrett_reduce(static_cast<std::int16_t>(t + p.coeffs[j + len]));
        p.coeffs[j + len] =
            multiply_montgomery(zeta, static_cast<std::int16_t>(p.coeffs[j + len] - t));
      }
    }
  }
  for (std::int16_t& c : p.coeffs) {
    c = multiply_montgomery(c, INVERSE_SCALE);
  }
}

void portable::multiply_ntts(Poly& r, const Poly& a, const Poly& b) {
  // The transform splits the ring into 128 factors X^2 - gamma; the two pairs of each group
  // of four coefficients have gamma = zeta and gamma = -zeta.
  for (std::size_t i = 0; i < N / 4; ++i) {
    const std::int16_t zeta = ZETAS[64 + i];
    multiply_pair(&r.coeffs[4 * i], &a.coeffs[4 * i], &b.coeffs[4 * i], zeta);
    multiply_pair(&r.coeffs[4 * i + 2], &a.coeffs[4 * i + 2], &b.coeffs[4 * i + 2],
                  static_cast<std::int16_t>(-zeta));
  }
}

void ntt(Poly& p) {
  if (avx2_forms_allowed()) {
    avx2::ntt(p);
  } else {
    portable::ntt(p);
  }
}

void inverse_ntt(Poly& p) {
  if (avx2_forms_allowed()) {
    avx2::inverse_ntt(p);
  } else {
    portable::inverse_ntt(p);
  }
}

void multiply_ntts(Poly& r, const Poly& a, const Poly& b) {
  if (avx2_forms_allowed()) {
    avx2::multiply_ntts(r, a, b);
  } else {
    portable::multiply_ntts(r, a, b);
  }
}

void inner_product_ntts(Poly& r, const PolyVector& a, const PolyVector& b) {
  Poly product{};
  WipeOnExit wipe(product);
  multiply_ntts(r, a[0], b[0]);
  for (std::size_t i = 1; i < K; ++i) {
    multiply_ntts(product, a[i], b[i]);
    add(r, product);
  }
  reduce(r);
}

Poly sample_ntt(Seed rho, std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  xof.absorb(rho);
  const std::array<std::uint8_t, 2> indices = {x, y};
  xof.absorb(indices);
  Poly p{};
  // Further blocks follow one at a time.
  std::array<std::uint8_t, SAMPLE_NTT_FIRST_BLOCKS * Shake128::RATE> bytes{};
  xof.squeeze(bytes);
  std::size_t count = rejection_sample(p, 0, bytes);
  while (count < N) {
    const std::span<std::uint8_t> block = std::span(bytes).first(Shake128::RATE);
    xof.squeeze(block);
    count = rejection_sample(p, count, block);
  }
  return p;
}

Matrix expand_matrix(Seed rho, MatrixOrder order) {
  Matrix a{};
  // Entries in row-major order, four streams at a time; the last one alone.
  constexpr std::size_t ENTRIES = K * K;
  const auto indices_of = [order](std::size_t entry) {
    const auto row = static_cast<std::uint8_t>(entry / K);
    const auto column = static_cast<std::uint8_t>(entry % K);
    return order == MatrixOrder::Normal ? std::array<std::uint8_t, 2>{column, row}
                                        : std::array<std::uint8_t, 2>{row, column};
  };
  std::size_t entry = 0;
  for (; entry + 4 <= ENTRIES; entry += 4) {
    std::array<std::array<std::uint8_t, SEED_BYTES + 2>, 4> inputs{};
    std::array<const std::uint8_t*, 4> input_pointers{};
    for (std::size_t j = 0; j < 4; ++j) {
      std::copy(rho.begin(), rho.end(), inputs[j].begin());
      const std::array<std::uint8_t, 2> indices = indices_of(entry + j);
      inputs[j][SEED_BYTES] = indices[0];
      inputs[j][SEED_BYTES + 1] = indices[1];
      input_pointers[j] = inputs[j].data();
    }
    KeccakSpongeX4 xof(Shake128::RATE, SHAKE_SUFFIX, input_pointers.data(), SEED_BYTES + 2);
    std::array<std::array<std::uint8_t, SAMPLE_NTT_FIRST_BLOCKS * Shake128::RATE>, 4> bytes{};
    std::array<std::uint8_t*, 4> outputs{};
    for (std::size_t j = 0; j < 4; ++j) {
      outputs[j] = bytes[j].data();
    }
    xof.squeeze_blocks(outputs.data(), SAMPLE_NTT_FIRST_BLOCKS);
    std::array<std::size_t, 4> counts{};
    for (std::size_t j = 0; j < 4; ++j) {
      counts[j] = rejection_sample(a[(entry + j) / K][(entry + j) % K], 0, bytes[j]);
    }
    // Rarely, one of the four needs more: all four streams move on by a block.
    while (*std::min_element(counts.begin(), counts.end()) < N) {
      xof.squeeze_blocks(outputs.data(), 1);
      for (std::size_t j = 0; j < 4; ++j) {
        if (counts[j] < N) {
          counts[j] = rejection_sample(a[(entry + j) / K][(entry + j) % K], counts[j],
                                       std::span(bytes[j]).first(Shake128::RATE));
        }
      }
    }
  }
  for (; entry < ENTRIES; ++entry) {
    const std::array<std::uint8_t, 2> indices = indices_of(entry);
    a[entry / K][entry % K] = sample_ntt(rho, indices[0], indices[1]);
  }
  return a;
}

namespace {

Poly cbd2_of(std::span<const std::uint8_t, CBD2_BYTES> bytes) {
  Poly p{};
  // Each coefficient is (b0 + b1) - (b2 + b3) for four consecutive bits; pairs of bits are
  // summed for eight coefficients at a time. The inner loop, like the short inner loops of the
  // packing below, is unrolled at every level: -O2 otherwise leaves it rolled and the outer loop
  // unvectorized.
  for (std::size_t i = 0; i < N / 8; ++i) {
    const std::uint32_t t = load_le<std::uint32_t>(bytes.data() + 4 * i);
    const std::uint32_t sums = (t & 0x55555555) + ((t >> 1) & 0x55555555);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((sums >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((sums >> (4 * j + 2)) & 3);
      p.coeffs[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
  return p;
}

} // namespace

Poly sample_cbd2(Seed seed, std::uint8_t nonce) {
  Shake256 prf;
  prf.absorb(seed);
  prf.absorb(std::span(&nonce, 1));
  std::array<std::uint8_t, CBD2_BYTES> bytes{};
  WipeOnExit wipe(bytes);
  prf.squeeze(bytes);
  return cbd2_of(bytes);
}

void sample_cbd2_many(Seed seed, std::uint8_t first_nonce, std::span<Poly* const> out) {
  static_assert(CBD2_BYTES <= Shake256::RATE);
  std::size_t done = 0;
  // Groups of two to four share one four-way sponge; a single one is cheaper alone.
  for (; out.size() - done >= 2; done += std::min<std::size_t>(4, out.size() - done)) {
    std::array<std::array<std::uint8_t, SEED_BYTES + 1>, 4> inputs{};
    std::array<const std::uint8_t*, 4> input_pointers{};
    for (std::size_t j = 0; j < 4; ++j) {
      std::copy(seed.begin(), seed.end(), inputs[j].begin());
      inputs[j][SEED_BYTES] = static_cast<std::uint8_t>(first_nonce + done + j);
      input_pointers[j] = inputs[j].data();
    }
    std::array<std::array<std::uint8_t, Shake256::RATE>, 4> bytes{};
    WipeOnExit wipe(inputs, bytes);
    std::array<std::uint8_t*, 4> outputs{};
    for (std::size_t j = 0; j < 4; ++j) {
      outputs[j] = bytes[j].data();
    }
    KeccakSpongeX4 prf(Shake256::RATE, SHAKE_SUFFIX, input_pointers.data(), SEED_BYTES + 1);
    prf.squeeze_blocks(outputs.data(), 1);
    for (std::size_t j = 0; j < 4 && done + j < out.size(); ++j) {
      *out[done + j] = cbd2_of(std::span(bytes[j]).first<CBD2_BYTES>());
    }
  }
  if (done < out.size()) {
    *out[done] = sample_cbd2(seed, static_cast<std::uint8_t>(first_nonce + done));
  }
}

PolyVector sample_cbd2_vector(Seed seed, std::uint8_t first_nonce) {
  PolyVector v{};
  std::array<Poly*, K> out{};
  for (std::size_t i = 0; i < K; ++i) {
    out[i] = &v[i];
  }
  sample_cbd2_many(seed, first_nonce, out);
  return v;
}

void encode12(const Poly& p, std::span<std::uint8_t, POLY_BYTES> out) {
  for (std::size_t i = 0; i < N / 2; ++i) {
    const std::uint16_t t0 = canonical(p.coeffs[2 * i]);
    const std::uint16_t t1 = canonical(p.coeffs[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

Poly decode12(std::span<const std::uint8_t, POLY_BYTES> in) {
  Poly p{};
  for (std::size_t i = 0; i < N / 2; ++i) {
    const auto t0 = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    const auto t1 = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    p.coeffs[2 * i] = subtract_q_if_needed(t0);
    p.coeffs[2 * i + 1] = subtract_q_if_needed(t1);
  }
  return p;
}

bool is_canonical12(std::span<const std::uint8_t, POLY_BYTES> in) {
  for (std::size_t i = 0; i < N / 2; ++i) {
    const int t0 = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int t1 = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    if (t0 >= Q || t1 >= Q) {
      return false;
    }
  }
  return true;
}

void encode12(const PolyVector& v, std::span<std::uint8_t, VECTOR_BYTES> out) {
  for (std::size_t i = 0; i < K; ++i) {
    encode12(v[i], out.subspan(i * POLY_BYTES).first<POLY_BYTES>());
  }
}

PolyVector decode12(std::span<const std::uint8_t, VECTOR_BYTES> in) {
  PolyVector v{};
  for (std::size_t i = 0; i < K; ++i) {
    v[i] = decode12(in.subspan(i * POLY_BYTES).first<POLY_BYTES>());
  }
  return v;
}

void compress_encode_du(const Poly& p, std::span<std::uint8_t, POLY_DU_BYTES> out) {
  static_assert(DU == 10, "four ten-bit values fill five bytes");
  for (std::size_t i = 0; i < N / 4; ++i) {
    std::array<std::uint16_t, 4> t{};
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      t[j] = compress<DU>(canonical(p.coeffs[4 * i + j]));
    }
    std::uint8_t* o = out.data() + 5 * i;
    o[0] = static_cast<std::uint8_t>(t[0]);
    o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

Poly decode_decompress_du(std::span<const std::uint8_t, POLY_DU_BYTES> in) {
  Poly p{};
  for (std::size_t i = 0; i < N / 4; ++i) {
    const std::uint8_t* b = in.data() + 5 * i;
    const std::array<std::uint16_t, 4> t = {
        static_cast<std::uint16_t>(b[0] | ((b[1] & 0x03) << 8)),
        static_cast<std::uint16_t>((b[1] >> 2) | ((b[2] & 0x0f) << 6)),
        static_cast<std::uint16_t>((b[2] >> 4) | ((b[3] & 0x3f) << 4)),
        static_cast<std::uint16_t>((b[3] >> 6) | (b[4] << 2)),
    };
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      p.coeffs[4 * i + j] = decompress<DU>(t[j]);
    }
  }
  return p;
}

void compress_encode_dv(const Poly& p, std::span<std::uint8_t, POLY_DV_BYTES> out) {
  static_assert(DV == 4, "two four-bit values fill a byte");
  for (std::size_t i = 0; i < N / 2; ++i) {
    const std::uint16_t t0 = compress<DV>(canonical(p.coeffs[2 * i]));
    const std::uint16_t t1 = compress<DV>(canonical(p.coeffs[2 * i + 1]));
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

Poly decode_decompress_dv(std::span<const std::uint8_t, POLY_DV_BYTES> in) {
  Poly p{};
  for (std::size_t i = 0; i < N / 2; ++i) {
    p.coeffs[2 * i] = decompress<DV>(in[i] & 0x0f);
    p.coeffs[2 * i + 1] = decompress<DV>(in[i] >> 4);
  }
  return p;
}

void compress_encode_message(const Poly& p, std::span<std::uint8_t, MESSAGE_BYTES> out) {
  for (std::size_t i = 0; i < MESSAGE_BYTES; ++i) {
    std::uint8_t byte = 0;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      byte = static_cast<std::uint8_t>(byte | (compress<1>(canonical(p.coeffs[8 * i + j])) << j));
    }
    out[i] = byte;
  }
}

Poly decode_decompress_message(std::span<const std::uint8_t, MESSAGE_BYTES> in) {
  Poly p{};
  for (std::size_t i = 0; i < N; ++i) {
    // A mask rather than a multiplication by a branch on the secret bit: 0 or (q + 1) / 2.
    const auto bit = static_cast<std::int16_t>((in[i / 8] >> (i % 8)) & 1);
    p.coeffs[i] = static_cast<std::int16_t>(-bit & ((Q + 1) / 2));
  }
  return p;
}

} // namespace quorvel::crypto::detail::ml_kem
