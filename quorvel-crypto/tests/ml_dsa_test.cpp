/*
 * Checks ML-DSA-65 from its arithmetic up to whole signatures. The field helpers come first, then
 * the number-theoretic transform, bit packing and sampling, and last key generation, signing and
 * verification. The lower layers are held against known answers, slow references or round trips,
 * and the AVX2 forms against the portable ones, coefficient by coefficient. Random inputs come
 * from seeded generators, so a failure repeats from run to run; only the hedged signatures differ
 * each time.
 */
#include "quorvel/crypto/ml_dsa.h"

#include "cpu_features.h"
#include "ml_dsa_field.h"
#include "ml_dsa_packing.h"
#include "ml_dsa_params.h"
#include "ml_dsa_poly.h"
#include "ml_dsa_sampling.h"
#include "quorvel/base/hex.h"
#include "quorvel/crypto/sha3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::crypto {
namespace {

namespace dsa = detail::ml_dsa;
using dsa::Poly;
using dsa::Q;

std::string hex32(Shake128& xof) {
  std::array<std::uint8_t, 32> out{};
  // Squeezing ends the input phase of a sponge, so everything must be absorbed before this is
  // called.
  xof.squeeze(out);
  return base::to_hex(out);
}

// A small deterministic source of test coefficients.
class Lcg {
public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    // The state wraps modulo 2^64, and its top 31 bits are returned because the low bits of such a
    // generator repeat after short periods. Results stay below 2^31, so they fit an int32.
    return static_cast<std::uint32_t>(state_ >> 33);
  }

private:
  std::uint64_t state_;
};

// ---------------------------------------------------------------------------------------------
// Field helpers

// The twelve values the field-helper known answer writes for one r, in its order.
std::array<std::int32_t, 12> field_helper_lines(std::int32_t r) {
  const std::int32_t centered = dsa::centered(r);
  const dsa::Power2Rounded rounded = dsa::power2round(r);
  const dsa::Decomposed d88 = dsa::decompose<dsa::GAMMA2_88>(r);
  const dsa::Decomposed d32 = dsa::decompose<dsa::GAMMA2_32>(r);
  // The order is part of the known answer, since the hash below covers the values as a sequence.
  // The low part of the power-of-two rounding is frozen into [0, q), while the low parts of the
  // two decompositions keep their sign.
  return {centered,
          dsa::absolute(centered),
          rounded.r1,
          dsa::freeze(rounded.r0),
          dsa::high_bits<dsa::GAMMA2_88>(r),
          dsa::use_hint<dsa::GAMMA2_88>(1, r),
          d88.r0,
          dsa::absolute(dsa::low_bits<dsa::GAMMA2_88>(r)),
          dsa::high_bits<dsa::GAMMA2_32>(r),
          dsa::use_hint<dsa::GAMMA2_32>(1, r),
          d32.r0,
          dsa::absolute(dsa::low_bits<dsa::GAMMA2_32>(r))};
}

// With q = 8380417, 6010000 centers to 6010000 - q = -2370417. Rounding by 2^13 gives 734 and a
// remainder of -2928, frozen to 8377489. In steps of 190464 the nearest multiple is 32, with
// -84848 left, so a hint steps down to 31. In steps of 523776 it is 11, with 248464 left, so a
// hint steps up to 12.
TEST(MlDsaField, HelpersGiveTheKnownLinesForOneValue) {
  const std::array<std::int32_t, 12> want = {-2370417, 2370417, 734, 8377489, 32,     31,
                                             -84848,   84848,   11,  12,      248464, 248464};
  EXPECT_EQ(field_helper_lines(6010000), want);
}

TEST(MlDsaField, HelpersAgreeWithTheKnownHashOverTheWholeField) {
  Shake128 xof;
  std::string text;
  text.reserve(1 << 20);
  for (std::int32_t r = 0; r < Q; ++r) {
    for (std::int32_t value : field_helper_lines(r)) {
      char digits[16];
      const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
      ASSERT_EQ(error, std::errc());
      text.append(digits, end);
      text.push_back('\n');
    }
    // One r adds at most twelve lines of nine characters, 108 bytes, so flushing 256 bytes before
    // the end keeps the text within its reserved room. Where the text is cut does not matter, as a
    // sponge hashes the joined input.
    if (text.size() > (1 << 20) - 256) {
      xof.absorb(base::as_bytes(text));
      text.clear();
    }
  }
  // The last part rarely ends on a flush, so what is left has to be absorbed before the hash is
  // taken.
  xof.absorb(base::as_bytes(text));
  EXPECT_EQ(hex32(xof), "f930663417278156ab05d940294a77210a809c924d8ab63ec72f4526247602c7");
}

TEST(MlDsaField, HintLeavesHighBitsAloneWhenZeroAndWrapsAtTheEnds) {
  struct Case {
    const char* name;
    std::int32_t r;
    std::int32_t hint;
    std::int32_t want;
  };
  // For gamma2 = (q-1)/32 the high bits run 0..15; q-1 folds onto 0 with low bits -1.
  const Case cases[] = {
      {"no hint", 6010000, 0, 11},
      {"low bits above zero step up", 6010000, 1, 12},
      {"zero low bits step down", 0, 1, 15},
      {"folded top value steps down to 15", Q - 1, 1, 15},
      {"top interval steps up to 0", 15 * 2 * dsa::GAMMA2_32 + 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hint moves the high bits up when the low bits are positive and down otherwise, modulo 16.
    // For r = 0 the low bits are 0, so 0 steps down to 15. For 15 * 523776 + 1 the high bits are
    // 15 and the low bits 1, so 15 steps up to 0.
    EXPECT_EQ(dsa::use_hint<dsa::GAMMA2_32>(c.hint, c.r), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// NTT

// The product in Z_q[X]/(X^256 + 1), the slow way.
Poly schoolbook_product(const Poly& a, const Poly& b) {
  std::array<std::int64_t, dsa::N> sum{};
  for (int i = 0; i < dsa::N; ++i) {
    for (int j = 0; j < dsa::N; ++j) {
      // Each term is reduced at once and stays below q in size, so the sum of 256 of them is far
      // from overflowing 64 bits.
      const std::int64_t term = std::int64_t{a.c[i]} * b.c[j] % Q;
      if (i + j < dsa::N) {
        sum[i + j] += term;
      } else {
        // X^256 equals -1 in this ring, so a term of degree 256 or more comes back 256 places
        // lower with its sign turned.
        sum[i + j - dsa::N] -= term;
      }
    }
  }
  Poly out;
  for (int i = 0; i < dsa::N; ++i) {
    // The remainder of a negative number is negative in C++, so q is added and the remainder taken
    // again to land in [0, q).
    out.c[i] = static_cast<std::int32_t>(((sum[i] % Q) + Q) % Q);
  }
  return out;
}

// Takes copies because the transforms work in place. The Montgomery product leaves a factor of 1/R
// and the inverse transform brings in a factor of R, so the two cancel. The final freeze picks the
// representative in [0, q), the same one the slow product returns; without it, equal products
// could compare as different.
Poly ntt_product(Poly a, Poly b) {
  dsa::ntt(a);
  dsa::ntt(b);
  Poly out;
  dsa::pointwise_montgomery(out, a, b);
  dsa::inverse_ntt_to_montgomery(out);
  dsa::freeze(out);
  return out;
}

TEST(MlDsaNtt, ProductMatchesSchoolbookMultiplication) {
  Lcg lcg(7);
  const auto filled = [&](auto coefficient) {
    Poly p;
    for (int i = 0; i < dsa::N; ++i) {
      p.c[i] = coefficient(i);
    }
    return p;
  };
  // For the wrap-around case, X^255 times X has degree 256, so the result is -1 in the constant
  // term, which both products write as q - 1.
  const auto monomial = [&](int degree, std::int32_t value) {
    return filled([&](int i) { return i == degree ? value : 0; });
  };
  struct Case {
    const char* name = nullptr;
    Poly a;
    Poly b;
  };
  const Case cases[] = {
      // X^255 * X wraps to -1: the ring is negacyclic, not cyclic.
      {"wrap around", monomial(255, 1), monomial(1, 1)},
      {"largest magnitudes", filled([](int) { return Q - 1; }),
       filled([](int i) { return i % 2 == 0 ? -(Q - 1) : Q - 1; })},
      {"uniform times small",
       filled([&](int) { return static_cast<std::int32_t>(lcg.next() % Q); }),
       filled([&](int) { return static_cast<std::int32_t>(lcg.next() % 9) - 4; })},
      {"uniform times uniform",
       filled([&](int) { return static_cast<std::int32_t>(lcg.next() % Q); }),
       filled([&](int) { return static_cast<std::int32_t>(lcg.next() % (2 * Q - 1)) - (Q - 1); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ntt_product(c.a, c.b).c, schoolbook_product(c.a, c.b).c);
  }
}

TEST(MlDsaNtt, Avx2AndPortableTransformsAgreeExactly) {
  if (!dsa::avx2::is_available()) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  Lcg lcg(11);
  const auto filled = [](auto value) {
    Poly p;
    for (int i = 0; i < dsa::N; ++i) {
      p.c[i] = value(i);
    }
    return p;
  };
  // Inputs across (-q, q), the widest range the transforms take: its ends, patterns that put
  // them where the transforms' registers and blocks meet, and random ones.
  std::vector<std::pair<Poly, Poly>> inputs = {
      {filled([](int) { return Q - 1; }), filled([](int) { return -(Q - 1); })},
      {filled([](int i) { return i % 2 == 0 ? Q - 1 : -(Q - 1); }),
       filled([](int i) { return i % 8 == 7 ? Q - 1 : 0; })},
      {filled([](int i) { return i == 0 ? 1 : 0; }),
       filled([](int i) { return i == 255 ? -1 : 0; })},
      {filled([](int i) { return (i / 32) % 2 == 0 ? -(Q - 1) : Q - 1; }),
       filled([](int i) { return i < 128 ? Q - 1 : 0; })},
  };
  for (int round = 0; round < 20; ++round) {
    // The remainder runs from 0 to 2q - 2, so after the subtraction the values cover -(q - 1) to q
    // - 1, both ends included.
    inputs.push_back(
        {filled([&](int) { return static_cast<std::int32_t>(lcg.next() % (2 * Q - 1)) - (Q - 1); }),
         filled(
             [&](int) { return static_cast<std::int32_t>(lcg.next() % (2 * Q - 1)) - (Q - 1); })});
  }
  for (std::size_t round = 0; round < inputs.size(); ++round) {
    SCOPED_TRACE(round);
    const Poly& a = inputs[round].first;
    const Poly& b = inputs[round].second;
    Poly forward_portable = a;
    Poly forward_avx2 = a;
    dsa::portable::ntt(forward_portable);
    dsa::avx2::ntt(forward_avx2);
    // The coefficients are compared without a freeze, so the two forms must agree on the very
    // representative and not only modulo q. That lets either one replace the other in the middle
    // of a computation.
    ASSERT_EQ(forward_avx2.c, forward_portable.c);

    // The starting values are overwritten by the plain product. The accumulating form afterwards
    // adds to that result, so the order matters: its input is the product just checked.
    Poly product_portable = b;
    Poly product_avx2 = b;
    // Both products take the portable transform as input, so an error in one step does not carry
    // over into the check of the next.
    dsa::portable::pointwise_montgomery(product_portable, forward_portable, b);
    dsa::avx2::pointwise_montgomery(product_avx2, forward_portable, b);
    ASSERT_EQ(product_avx2.c, product_portable.c);
    dsa::portable::pointwise_montgomery_add(product_portable, forward_portable, a);
    dsa::avx2::pointwise_montgomery_add(product_avx2, forward_portable, a);
    ASSERT_EQ(product_avx2.c, product_portable.c);

    Poly inverse_portable = b;
    Poly inverse_avx2 = b;
    dsa::portable::inverse_ntt_to_montgomery(inverse_portable);
    dsa::avx2::inverse_ntt_to_montgomery(inverse_avx2);
    ASSERT_EQ(inverse_avx2.c, inverse_portable.c);
  }
}

TEST(MlDsaNtt, Avx2AndPortableCoefficientStepsAgreeExactly) {
  if (!dsa::avx2::is_available()) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  Lcg lcg(12);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Poly a;
    Poly b;
    for (int i = 0; i < dsa::N; ++i) {
      // Sums and differences of these stay within what reduce32 takes.
      a.c[i] = static_cast<std::int32_t>(lcg.next() % (1u << 30)) - (1 << 29);
      b.c[i] = static_cast<std::int32_t>(lcg.next() % (1u << 30)) - (1 << 29);
    }
    // The edges of reduce32's range and of the freeze to [0, q).
    a.c[0] = 1 << 30;
    a.c[1] = -(1 << 30);
    a.c[2] = -Q;
    a.c[3] = Q;
    a.c[4] = -1;
    Poly sum_portable;
    Poly sum_avx2;
    // Here `b` stays within 2^29 in size and the edge values of `a` reach 2^30, so sums and
    // differences stay below 2^31 and cannot overflow an int32.
    dsa::portable::add(sum_portable, a, b);
    dsa::avx2::add(sum_avx2, a, b);
    ASSERT_EQ(sum_avx2.c, sum_portable.c);
    dsa::portable::subtract(sum_portable, a, b);
    dsa::avx2::subtract(sum_avx2, a, b);
    ASSERT_EQ(sum_avx2.c, sum_portable.c);

    Poly reduced_portable = a;
    Poly reduced_avx2 = a;
    dsa::portable::reduce(reduced_portable);
    dsa::avx2::reduce(reduced_avx2);
    ASSERT_EQ(reduced_avx2.c, reduced_portable.c);
    Poly frozen_portable = a;
    Poly frozen_avx2 = a;
    dsa::portable::freeze(frozen_portable);
    dsa::avx2::freeze(frozen_avx2);
    ASSERT_EQ(frozen_avx2.c, frozen_portable.c);
  }

  // The norm check on either side of its bound, from both ends of [0, q), with the coefficient
  // that decides in each of the eight lanes.
  const std::int32_t bound = (1 << 19) - 196;
  // Values near q stand for small negative ones. Q - bound is -bound, which still reaches the
  // bound, and Q - bound + 1 is one short of it.
  for (const std::int32_t deciding : {bound - 1, bound, Q - bound, Q - bound + 1, 0, Q - 1}) {
    for (int at = 0; at < 8; ++at) {
      SCOPED_TRACE(::testing::Message() << deciding << " at " << at);
      Poly p;
      // The last eight coefficients fill one 256-bit register, so `at` is the lane, and the
      // deciding value sits in the last register to be read.
      p.c[dsa::N - 8 + at] = deciding;
      EXPECT_EQ(dsa::avx2::norm_at_least(p, bound), dsa::portable::norm_at_least(p, bound));
    }
  }
  // The rounding steps over the whole of [0, q), a polynomial at a time, and the low-bits check
  // on either side of its bound at every interval's edges.
  for (std::int32_t first = 0; first < Q; first += dsa::N) {
    Poly r;
    for (int i = 0; i < dsa::N; ++i) {
      // q is 32736 * 256 + 1, so the last polynomial starts at q - 1 and has one new value. The
      // minimum fills the rest with that value, so nothing outside [0, q) is passed.
      r.c[i] = std::min(first + i, Q - 1);
    }
    Poly high_portable;
    Poly high_avx2;
    dsa::portable::high_bits_32(high_portable, r);
    dsa::avx2::high_bits_32(high_avx2, r);
    ASSERT_EQ(high_avx2.c, high_portable.c) << "from " << first;
  }
  constexpr std::int32_t two_gamma2 = 2 * dsa::GAMMA2_32;
  const std::int32_t low_bound = dsa::GAMMA2_32 - 196;
  // The edges are the multiples of 523776 from 0 up to 16 * 523776 = q - 1, where the top interval
  // folds onto 0. Around each one the low bits equal the offset, so the values fall just inside,
  // on and just outside the bound on both sides.
  for (std::int32_t edge = 0; edge <= Q; edge += two_gamma2) {
    for (const std::int32_t offset :
         {-low_bound - 1, -low_bound, -low_bound + 1, low_bound - 1, low_bound, low_bound + 1}) {
      const std::int32_t value = edge + offset;
      // The first edge has no room below it and the last none above.
      if (value < 0 || value >= Q) {
        continue;
      }
      Poly p;
      p.c[3] = value;
      EXPECT_EQ(dsa::avx2::low_bits_at_least_32(p, low_bound),
                dsa::portable::low_bits_at_least_32(p, low_bound))
          << value;
    }
  }

  Poly high;
  high.c[17] = bound;
  // The answer is a mask and not a truth value: all ones when some coefficient reaches the bound,
  // zero when none does. The bound itself counts as reached.
  EXPECT_EQ(dsa::avx2::norm_at_least(high, bound), 0xffffffffu);
  high.c[17] = bound - 1;
  EXPECT_EQ(dsa::avx2::norm_at_least(high, bound), 0u);
}

// ---------------------------------------------------------------------------------------------
// Packing

template <int BITS> void expect_round_trip(std::int32_t b) {
  SCOPED_TRACE(BITS);
  // Every coefficient of the window [b - 2^BITS + 1, b] appears, extremes first.
  Poly a;
  // Packing stores b - c in BITS bits, so c can take 2^BITS values ending at b. For 4 bits and b =
  // 4 the window runs from -11 to 4.
  const std::int32_t low = b - (1 << BITS) + 1;
  for (int j = 0; j < dsa::N; ++j) {
    // The odd multiplier scatters the remaining values over the window. The product is unsigned,
    // so it wraps instead of overflowing, and the remainder keeps the offset inside the window.
    a.c[j] = j == 0   ? low
             : j == 1 ? b
                      : low + static_cast<std::int32_t>((j * 2654435761u) % (1u << BITS));
  }
  std::array<std::uint8_t, dsa::packed_poly_bytes(BITS)> bytes{};
  dsa::bit_pack<BITS>(a, b, bytes);
  Poly back;
  dsa::bit_unpack<BITS>(bytes, b, back);
  EXPECT_EQ(back.c, a.c);
}

// The challenge's placement, in both forms, against the plain swaps it stands for: positions
// at the ends of their range (always i itself, always 0, the one below i), in every register,
// and random ones, each with all signs plus, all minus and mixed.
TEST(MlDsaSampling, ChallengePlacementFormsAgreeWithThePlainSwaps) {
  constexpr int FIRST = dsa::N - dsa::TAU;
  Lcg lcg(13);
  struct Case {
    const char* name;
    std::function<int(int)> position_for_i;
  };
  const Case cases[] = {
      {"j is i",
       [](int i) {
         return i;
       }},
      {"j is 0",
       [](int) {
         return 0;
       }},
      {"j is i - 1",
       [](int i) {
         return i - 1;
       }},
      {"j across the registers",
       [](int i) {
         // This is at most 29 * 6 + 28 = 202, and neighbouring values of i land about 30 places
         // apart, so the writes move from register to register.
         return 29 * (i % 7) + i % 29;
       }},
      {"random j",
       [&](int i) {
         return static_cast<int>(lcg.next() % static_cast<unsigned>(i + 1));
       }},
  };
  for (const Case& c : cases) {
    for (const std::uint64_t signs :
         {std::uint64_t{0}, ~std::uint64_t{0}, 0x5a5a'f00f'3c3c'0ff0u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", signs " << signs);
      std::array<std::uint8_t, dsa::TAU> positions{};
      std::array<std::int32_t, dsa::N> expected{};
      std::uint64_t bits = signs;
      // Only the last TAU indices are walked. Each step adds one non-zero coefficient, which
      // leaves exactly TAU of them at the end.
      for (int i = FIRST; i < dsa::N; ++i) {
        const int j = c.position_for_i(i);
        ASSERT_TRUE(j >= 0 && j <= i);
        positions[static_cast<std::size_t>(i - FIRST)] = static_cast<std::uint8_t>(j);
        // The old value at j moves to i before the sign is written to j. The other order would
        // copy the new sign to i. When j equals i, the sign simply replaces the value copied.
        expected[static_cast<std::size_t>(i)] = expected[static_cast<std::size_t>(j)];
        // The signs are used from the lowest bit up, one for each step, and a set bit means -1.
        expected[static_cast<std::size_t>(j)] = (bits & 1) != 0 ? -1 : 1;
        bits >>= 1;
      }
      Poly portable;
      dsa::portable::place_challenge(positions, signs, portable);
      EXPECT_EQ(portable.c, expected);
      if (dsa::avx2::is_available()) {
        Poly avx2;
        dsa::avx2::place_challenge(positions, signs, avx2);
        EXPECT_EQ(avx2.c, expected);
      }
    }
  }
}

// The AVX2 mask decoder gives what the portable one gives, on the fields' ends (all zero
// bits, all one bits), fields that alternate, and random bytes, whatever follows the mask.
TEST(MlDsaSampling, Avx2MaskDecoderAgreesWithThePortableOne) {
  if (!dsa::avx2::is_available()) {
    GTEST_SKIP() << "this processor has no AVX2";
  }
  constexpr std::size_t BYTES = dsa::packed_poly_bytes(dsa::Z_BITS);
  Lcg lcg(14);
  struct Case {
    const char* name;
    std::function<std::uint8_t(std::size_t)> byte;
  };
  const Case cases[] = {
      {"zeros",
       [](std::size_t) {
         return std::uint8_t{0};
       }},
      {"ones",
       [](std::size_t) {
         return std::uint8_t{0xff};
       }},
      {"alternating fields",
       [](std::size_t at) {
         // Five bytes hold two 20-bit fields, so pairs of all-ones fields alternate with pairs of
         // all-zero ones.
         return static_cast<std::uint8_t>((at / 5) % 2 == 0 ? 0xff : 0x00);
       }},
      {"random",
       [&](std::size_t) {
         return static_cast<std::uint8_t>(lcg.next());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector decoder is handed MASK_READ_BYTES, which may go past the packed polynomial, so a
    // caller must provide a buffer of that size even though only the first BYTES carry data.
    std::array<std::uint8_t, dsa::MASK_READ_BYTES> bytes{};
    for (std::size_t at = 0; at < BYTES; ++at) {
      bytes[at] = c.byte(at);
    }
    for (std::size_t at = BYTES; at < bytes.size(); ++at) {
      // The bytes after the mask are filled with changing values, so a decoder that lets them into
      // a coefficient differs from the portable one, which is shown only the first BYTES.
      bytes[at] = static_cast<std::uint8_t>(0xa5 + at);
    }
    Poly portable;
    dsa::bit_unpack<dsa::Z_BITS>(std::span(bytes).first<BYTES>(), dsa::GAMMA1, portable);
    Poly avx2;
    dsa::avx2::unpack_mask(bytes, avx2);
    EXPECT_EQ(avx2.c, portable.c);
  }
}

TEST(MlDsaPacking, EveryWidthRoundTripsItsWholeWindow) {
  expect_round_trip<dsa::ETA_BITS>(dsa::ETA);
  // The upper end of each window is the `b` its fields are counted down from. For the low parts,
  // 2^12 with 13 bits gives -4095 to 4096.
  expect_round_trip<dsa::T0_BITS>(1 << (dsa::D - 1));
  expect_round_trip<dsa::Z_BITS>(dsa::GAMMA1);
  // With b = 2^T1_BITS - 1 the window starts at 0, so this covers plain unsigned values.
  expect_round_trip<dsa::T1_BITS>((1 << dsa::T1_BITS) - 1);
}

TEST(MlDsaPacking, FieldsAreLittleEndianFromTheLowestBit) {
  // Second coefficient at the bottom of the window: an all-ones field straddling bytes.
  Poly t0;
  t0.c.fill(1 << 12);
  t0.c[1] = -(1 << 12) + 1;
  std::array<std::uint8_t, dsa::packed_poly_bytes(dsa::T0_BITS)> t0_bytes{};
  dsa::bit_pack<dsa::T0_BITS>(t0, 1 << 12, t0_bytes);
  // A value of 4096 is stored as 0, and -4095 as 4096 + 4095 = 8191, thirteen set bits. They take
  // bits 13 to 25: the top three of byte 1, all of byte 2 and the low two of byte 3, which gives
  // 00 e0 ff 03 00.
  EXPECT_EQ(base::to_hex(std::span(t0_bytes).first(5)), "00e0ff0300");

  Poly s;
  s.c.fill(dsa::ETA);
  s.c[1] = -dsa::ETA;
  s.c[2] = 3;
  std::array<std::uint8_t, dsa::packed_poly_bytes(dsa::ETA_BITS)> s_bytes{};
  dsa::bit_pack<dsa::ETA_BITS>(s, dsa::ETA, s_bytes);
  // The fields are 4 - 4 = 0, 4 + 4 = 8 and 4 - 3 = 1. The first of each pair takes the low half
  // of its byte, so the bytes are 80 and 01.
  EXPECT_EQ(base::to_hex(std::span(s_bytes).first(3)), "800100");
}

TEST(MlDsaPacking, HintsRoundTrip) {
  dsa::PolyVec<dsa::K> h{};
  // The hints include the first and last positions of a polynomial, and the polynomials in between
  // stay empty, so the decoder must also handle a count that does not rise.
  h[0].c[0] = 1;
  h[0].c[255] = 1;
  h[3].c[17] = 1;
  h[5].c[200] = 1;
  std::array<std::uint8_t, dsa::HINT_BYTES> bytes{};
  dsa::hint_bit_pack(h, bytes);
  dsa::PolyVec<dsa::K> back;
  ASSERT_TRUE(dsa::hint_bit_unpack(bytes, back));
  for (std::size_t i = 0; i < dsa::K; ++i) {
    EXPECT_EQ(back[i].c, h[i].c) << "polynomial " << i;
  }
}

TEST(MlDsaPacking, HintDecoderRefusesEveryNonCanonicalForm) {
  using HintBytes = std::array<std::uint8_t, dsa::HINT_BYTES>;
  // Positions 3 and 9 in polynomial 0, 4 in polynomial 2.
  const auto valid = [] {
    HintBytes bytes{};
    bytes[0] = 3;
    bytes[1] = 9;
    bytes[2] = 4;
    // The counts are running totals, one for each polynomial. Polynomial 0 owns entries 0 and 1,
    // polynomial 1 none because the total stays at 2, and polynomial 2 owns entry 2. The position
    // bytes from index 3 up to OMEGA are padding and must be zero.
    const std::uint8_t counts[dsa::K] = {2, 2, 3, 3, 3, 3};
    std::copy(std::begin(counts), std::end(counts), bytes.begin() + dsa::OMEGA);
    return bytes;
  };
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"positions out of order", 1, 2},
      {"repeated position", 1, 3},
      {"count going down", dsa::OMEGA + 3, 2},
      {"count above omega", dsa::OMEGA + 5, dsa::OMEGA + 1},
      {"non-zero padding", 10, 1},
      {"non-zero last padding byte", dsa::OMEGA - 1, 7},
  };
  dsa::PolyVec<dsa::K> h;
  // The unchanged bytes have to decode first, so each refusal below can only come from the one
  // byte that is changed.
  ASSERT_TRUE(dsa::hint_bit_unpack(valid(), h));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HintBytes bytes = valid();
    // Changing entry 1 to 2 puts it below the 3 before it, and changing it to 3 repeats that
    // position. Both are refused because positions within a polynomial must strictly rise.
    bytes[c.at] = c.value;
    EXPECT_FALSE(dsa::hint_bit_unpack(bytes, h));
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures

using Signature = std::array<std::uint8_t, ML_DSA_65_SIGNATURE_BYTES>;

// The same fill always gives the same pair, so a test built on it repeats exactly unless it signs
// with the hedged form.
MlDsa65KeyPair key_pair(std::uint8_t fill) {
  std::array<std::uint8_t, ML_DSA_SEED_BYTES> seed{};
  seed.fill(fill);
  return ml_dsa_65_key_pair_from_seed(seed);
}

// Runs the accumulated known-answer test: keys from a SHAKE-128 stream, deterministic
// signatures of the empty message, everything absorbed into a second SHAKE-128.
std::string accumulated_hash(int iterations) {
  // Nothing is absorbed into `source`, so it yields the same seeds on each run, and each squeeze
  // continues the stream where the last one stopped.
  Shake128 source;
  Shake128 sink;
  for (int i = 0; i < iterations; ++i) {
    std::array<std::uint8_t, ML_DSA_SEED_BYTES> seed{};
    source.squeeze(seed);
    const MlDsa65KeyPair pair = ml_dsa_65_key_pair_from_seed(seed);
    sink.absorb(pair.public_key);
    const base::Result<Signature> signature =
        ml_dsa_65_sign_deterministic(pair.secret_key.view(), {}, {});
    if (!signature) {
      ADD_FAILURE() << "iteration " << i << ": " << signature.error().chain_text();
      // The empty text cannot equal a 64-digit hash, so the caller's comparison fails as well.
      return {};
    }
    sink.absorb(*signature);
    // Verification adds nothing to the hash. It stops at the first key whose own signature is
    // refused, where the hash alone would only show that something differs somewhere.
    if (!ml_dsa_65_verify(pair.public_key, {}, {}, *signature)) {
      ADD_FAILURE() << "iteration " << i << ": own signature refused";
      return {};
    }
  }
  return hex32(sink);
}

// The known answers hold on each form of the code: the widest this CPU has (AVX2 transforms,
// the matrix and the signing masks drawn by four-way Keccak on AVX2), and the portable one
// forced (portable transforms, four scalar permutations).
class MlDsa65KnownAnswers : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (GetParam()) {
      // The object is a member of the fixture, so it is alive during the whole test body and is
      // destroyed together with the fixture.
      portable_.emplace();
    }
  }

private:
  std::optional<detail::ForcedPortableForms> portable_;
};

// Each test of this fixture runs twice, with false for the widest form and true for the portable
// one, and the names carry the form.
INSTANTIATE_TEST_SUITE_P(Forms, MlDsa65KnownAnswers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Portable" : "Widest";
                         });

TEST_P(MlDsa65KnownAnswers, AccumulatedKnownAnswerOver100Keys) {
  EXPECT_EQ(accumulated_hash(100),
            "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

// The seeds come from the same stream, so the first 100 keys are those of the test above. The
// longer run reaches rarer paths through signing.
TEST_P(MlDsa65KnownAnswers, AccumulatedKnownAnswerOver10000Keys) {
  EXPECT_EQ(accumulated_hash(10000),
            "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

// A loaded key signs exactly as its encoding does, whether it was made with the pair or
// loaded from the bytes, and a copy keeps signing after the pair it came from is gone. The
// keys are drawn from a stream, so their attempts, hints and rejections vary.
TEST_P(MlDsa65KnownAnswers, LoadedKeysSignAsTheirEncodingDoes) {
  Shake128 source;
  const base::ByteView message = base::as_bytes("the rules, version 12");
  const base::ByteView context = base::as_bytes("signed rules");
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    std::array<std::uint8_t, ML_DSA_SEED_BYTES> seed{};
    source.squeeze(seed);
    // Held in an optional so that it can be destroyed in the middle of the round.
    std::optional<MlDsa65KeyPair> pair = ml_dsa_65_key_pair_from_seed(seed);
    const base::Result<Signature> encoded =
        ml_dsa_65_sign_deterministic(pair->secret_key.view(), message, context);
    const base::Result<MlDsa65SigningKey> loaded = MlDsa65SigningKey::load(pair->secret_key.view());
    ASSERT_TRUE(encoded && loaded);
    const base::Result<Signature> with_pair =
        ml_dsa_65_sign_deterministic(pair->signing, message, context);
    const base::Result<Signature> with_loaded =
        ml_dsa_65_sign_deterministic(*loaded, message, context);
    // The public key is copied out because the pair is gone by the time the hedged signature is
    // verified.
    const std::array<std::uint8_t, ML_DSA_65_PUBLIC_KEY_BYTES> public_key = pair->public_key;
    const MlDsa65SigningKey copy = pair->signing;
    // From here on `copy` must stand on its own. If it only pointed into the pair, the signatures
    // below would read freed state.
    pair.reset();
    const base::Result<Signature> with_copy = ml_dsa_65_sign_deterministic(copy, message, context);
    const base::Result<Signature> hedged = ml_dsa_65_sign(copy, message, context);
    ASSERT_TRUE(with_pair && with_loaded && with_copy && hedged);
    EXPECT_EQ(base::to_hex(*with_pair), base::to_hex(*encoded));
    EXPECT_EQ(base::to_hex(*with_loaded), base::to_hex(*encoded));
    EXPECT_EQ(base::to_hex(*with_copy), base::to_hex(*encoded));
    EXPECT_TRUE(ml_dsa_65_verify(public_key, message, context, *hedged));
    // The hedged form mixes in fresh randomness, so its signature differs from the deterministic
    // one and can only be checked by verifying it.
    EXPECT_NE(*hedged, *encoded);
  }
}

// A key's first signatures, asked on several threads at once, share the one form it derives
// and each come out as the encoding's.
TEST(MlDsa65, FirstSignaturesOnSeveralThreadsAgree) {
  const MlDsa65KeyPair pair = key_pair(9);
  const base::ByteView message = base::as_bytes("a proof");
  // The expected signature is made from the encoding and not from `pair.signing`, so that the
  // first use of the loaded key is left to the threads.
  const base::Result<Signature> expected =
      ml_dsa_65_sign_deterministic(pair.secret_key.view(), message, {});
  ASSERT_TRUE(expected);
  std::array<base::Result<Signature>, 6> got;
  {
    // The threads join when this block ends, before the results are read. Each thread writes only
    // its own array element, so the results need no lock; only the key is shared.
    std::vector<std::jthread> threads;
    for (base::Result<Signature>& result : got) {
      threads.emplace_back([&pair, &result, message] {
        result = ml_dsa_65_sign_deterministic(pair.signing, message, {});
      });
    }
  }
  for (const base::Result<Signature>& result : got) {
    ASSERT_TRUE(result);
    EXPECT_EQ(base::to_hex(*result), base::to_hex(*expected));
  }
}

TEST(MlDsa65, SecretKeyCarriesRhoAndThePublicKeyHash) {
  const MlDsa65KeyPair pair = key_pair(1);
  const base::ByteView sk = pair.secret_key.view();
  // The secret key starts with the 32 bytes that open the public key, and the hash of the whole
  // public key follows at bytes 64 to 127.
  EXPECT_EQ(base::to_hex(sk.first(32)), base::to_hex(std::span(pair.public_key).first(32)));
  Shake256 h;
  h.absorb(pair.public_key);
  std::array<std::uint8_t, 64> tr{};
  h.squeeze(tr);
  EXPECT_EQ(base::to_hex(sk.subspan(64, 64)), base::to_hex(tr));
  // s1 and s2 are stored as 4 - s with s in [-4, 4]: every nibble is at most 8.
  for (std::size_t at = 128; at < 128 + 11 * 128; ++at) {
    ASSERT_LE(sk[at] & 15, 8) << "byte " << at;
    ASSERT_LE(sk[at] >> 4, 8) << "byte " << at;
  }
}

TEST(MlDsa65, SameSeedGivesSameKeysAndOtherSeedsOthers) {
  const MlDsa65KeyPair a = key_pair(7);
  const MlDsa65KeyPair b = key_pair(7);
  const MlDsa65KeyPair c = key_pair(8);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_TRUE(a.secret_key == b.secret_key);
  EXPECT_NE(a.public_key, c.public_key);
}

TEST(MlDsa65, HedgedSignaturesDifferAndVerify) {
  const MlDsa65KeyPair pair = key_pair(2);
  const base::ByteView message = base::as_bytes("hello");
  const base::ByteView context = base::as_bytes("ctx");
  const base::Result<Signature> first = ml_dsa_65_sign(pair.secret_key.view(), message, context);
  const base::Result<Signature> second = ml_dsa_65_sign(pair.secret_key.view(), message, context);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(ml_dsa_65_verify(pair.public_key, message, context, *first));
  EXPECT_TRUE(ml_dsa_65_verify(pair.public_key, message, context, *second));

  const base::Result<Signature> fixed =
      ml_dsa_65_sign_deterministic(pair.secret_key.view(), message, context);
  const base::Result<Signature> fixed_again =
      ml_dsa_65_sign_deterministic(pair.secret_key.view(), message, context);
  ASSERT_TRUE(fixed && fixed_again);
  EXPECT_EQ(*fixed, *fixed_again);
  // Both signatures are valid for the same message, so signatures must not be compared to decide
  // whether two messages are the same.
  EXPECT_NE(*fixed, *first);
}

// Flips bit (index % 8) of byte index.
std::vector<std::uint8_t> flipped(base::ByteView bytes, std::size_t index) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  // Index 10, for example, flips bit 2 of byte 10, so a walk over the bytes passes through all
  // eight bit positions.
  out[index] ^= static_cast<std::uint8_t>(1u << (index % 8));
  return out;
}

TEST(MlDsa65, AnyFlippedBitIsRefused) {
  const MlDsa65KeyPair pair = key_pair(3);
  const std::string message = "the rules, version 12";
  const std::string context = "signed rules";
  const base::Result<Signature> signing =
      ml_dsa_65_sign(pair.secret_key.view(), base::as_bytes(message), base::as_bytes(context));
  ASSERT_TRUE(signing);
  const Signature& signature = *signing;
  // The untouched signature must verify first; otherwise each refusal below would prove nothing.
  ASSERT_TRUE(ml_dsa_65_verify(pair.public_key, base::as_bytes(message), base::as_bytes(context),
                               signature));

  enum class Part : std::uint8_t { Signature, Message, Context, PublicKey };
  struct Case {
    const char* name;
    Part part;
    std::size_t size;
  };
  const Case cases[] = {
      {"signature", Part::Signature, signature.size()},
      {"message", Part::Message, message.size()},
      {"context", Part::Context, context.size()},
      {"public key", Part::PublicKey, pair.public_key.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One bit in every byte, walking through the bit positions.
    for (std::size_t at = 0; at < c.size; ++at) {
      // All four parts are copied afresh for each byte, so a single flipped bit is the only
      // difference from the input that verified.
      std::vector<std::uint8_t> pk(pair.public_key.begin(), pair.public_key.end());
      std::vector<std::uint8_t> m(message.begin(), message.end());
      std::vector<std::uint8_t> ctx(context.begin(), context.end());
      std::vector<std::uint8_t> sig(signature.begin(), signature.end());
      switch (c.part) {
      case Part::Signature:
        sig = flipped(sig, at);
        break;
      case Part::Message:
        m = flipped(m, at);
        break;
      case Part::Context:
        ctx = flipped(ctx, at);
        break;
      case Part::PublicKey:
        pk = flipped(pk, at);
        break;
      }
      ASSERT_FALSE(ml_dsa_65_verify(pk, m, ctx, sig)) << "byte " << at;
    }
  }
}

TEST(MlDsa65, ContextAndMessageBoundariesAreKept) {
  // M' = 0 || len(ctx) || ctx || M: moving bytes between context and message must not verify.
  const MlDsa65KeyPair pair = key_pair(4);
  // The signed bytes are 0, 1, a, b, c. With the context "ab" and the message "c" they would be 0,
  // 2, a, b, c, so only the length byte tells the two apart.
  const base::Result<Signature> signature =
      ml_dsa_65_sign(pair.secret_key.view(), base::as_bytes("bc"), base::as_bytes("a"));
  ASSERT_TRUE(signature);
  EXPECT_FALSE(
      ml_dsa_65_verify(pair.public_key, base::as_bytes("c"), base::as_bytes("ab"), *signature));
  EXPECT_FALSE(ml_dsa_65_verify(pair.public_key, base::as_bytes("abc"), {}, *signature));
}

TEST(MlDsa65, HintEncodingHasOnlyOneValidForm) {
  // A lenient decoder reads the same hints from these variants, so it would accept them as
  // second valid signatures of the same message.
  const MlDsa65KeyPair pair = key_pair(5);
  const base::ByteView message = base::as_bytes("m");
  // The hints close the signature: OMEGA position bytes, then one running count for each
  // polynomial.
  constexpr std::size_t HINTS_AT = ML_DSA_65_SIGNATURE_BYTES - dsa::HINT_BYTES;
  constexpr std::size_t FIRST_COUNT_AT = HINTS_AT + dsa::OMEGA;
  // Contexts 0, 1, ... until the first hint polynomial has two positions to swap.
  std::array<std::uint8_t, 1> context = {0};
  Signature signature{};
  // Signing is deterministic with a fixed key and message, so the context byte is what makes each
  // attempt differ.
  for (;; ++context[0]) {
    const base::Result<Signature> s =
        ml_dsa_65_sign_deterministic(pair.secret_key.view(), message, context);
    ASSERT_TRUE(s);
    signature = *s;
    // The last byte is the total number of hints. A total below OMEGA leaves at least one padding
    // byte, which the second variant needs.
    if (signature[FIRST_COUNT_AT] >= 2 && signature[ML_DSA_65_SIGNATURE_BYTES - 1] < dsa::OMEGA) {
      break;
    }
  }
  ASSERT_TRUE(ml_dsa_65_verify(pair.public_key, message, context, signature));

  Signature swapped = signature;
  // Swapping the first two positions keeps the same set of hints but breaks their rising order.
  std::swap(swapped[HINTS_AT], swapped[HINTS_AT + 1]);
  Signature padded = signature;
  // The last position byte is padding here, because the loop above made sure that the total is
  // below OMEGA.
  padded[HINTS_AT + dsa::OMEGA - 1] = 1;
  for (const Signature& variant : {swapped, padded}) {
    EXPECT_FALSE(ml_dsa_65_verify(pair.public_key, message, context, variant));
  }
}

TEST(MlDsa65, SigningRefusesBadInputWithInvalidInput) {
  const MlDsa65KeyPair pair = key_pair(6);
  const std::vector<std::uint8_t> long_context(ML_DSA_MAX_CONTEXT_BYTES + 1, 0x61);
  const std::vector<std::uint8_t> short_key(pair.secret_key.view().begin(),
                                            pair.secret_key.view().end() - 1);
  std::vector<std::uint8_t> long_key(pair.secret_key.view().begin(), pair.secret_key.view().end());
  long_key.push_back(0);
  struct Case {
    const char* name;
    // The cases hold views, so the vectors and the pair they point into must outlive the loops
    // below.
    base::ByteView secret_key;
    base::ByteView context;
  };
  const Case cases[] = {
      {"context of 256 bytes", pair.secret_key.view(), long_context},
      {"empty secret key", {}, {}},
      {"secret key one byte short", short_key, {}},
      {"secret key one byte long", long_key, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& signature : {ml_dsa_65_sign(c.secret_key, {}, c.context),
                                  ml_dsa_65_sign_deterministic(c.secret_key, {}, c.context)}) {
      ASSERT_FALSE(signature);
      EXPECT_EQ(signature.error().kind(), base::ErrorKind::InvalidInput);
    }
  }

  // The same refusals through a loaded key: a key of the wrong length does not load, an empty
  // key does not sign, and the context is checked as before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context case has a key of the right length, which would load, so it is passed over here
    // and checked through `pair.signing` below.
    if (c.secret_key.size() != ML_DSA_65_SECRET_KEY_BYTES) {
      const base::Result<MlDsa65SigningKey> loaded = MlDsa65SigningKey::load(c.secret_key);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), base::ErrorKind::InvalidInput);
    }
  }
  // A default-constructed key holds nothing to sign with, and signing with it must return an
  // error.
  const MlDsa65SigningKey empty;
  for (const auto& signature :
       {ml_dsa_65_sign(empty, {}, {}), ml_dsa_65_sign_deterministic(empty, {}, {}),
        ml_dsa_65_sign(pair.signing, {}, long_context),
        ml_dsa_65_sign_deterministic(pair.signing, {}, long_context)}) {
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().kind(), base::ErrorKind::InvalidInput);
  }

  // The context length is stored in a single byte, so 255 is the longest that can be signed.
  // Accepting it shows that the refusal of 256 bytes sits exactly at the limit.
  const base::ByteView longest_context = std::span(long_context).first(ML_DSA_MAX_CONTEXT_BYTES);
  for (const auto& signature : {ml_dsa_65_sign(pair.secret_key.view(), {}, longest_context),
                                ml_dsa_65_sign(pair.signing, {}, longest_context)}) {
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ml_dsa_65_verify(pair.public_key, {}, longest_context, *signature));
  }
}

TEST(MlDsa65, VerificationRefusesWrongLengths) {
  const MlDsa65KeyPair pair = key_pair(9);
  const base::Result<Signature> signature = ml_dsa_65_sign(pair.secret_key.view(), {}, {});
  ASSERT_TRUE(signature);
  const base::ByteView pk = pair.public_key;
  const base::ByteView sig = *signature;
  std::vector<std::uint8_t> sig_longer(sig.begin(), sig.end());
  // The longer inputs need storage of their own, while the shorter ones are views into the valid
  // bytes.
  sig_longer.push_back(0);
  std::vector<std::uint8_t> pk_longer(pk.begin(), pk.end());
  pk_longer.push_back(0);
  struct Case {
    const char* name;
    base::ByteView public_key;
    base::ByteView signature;
  };
  const Case cases[] = {
      {"signature one byte short", pk, sig.first(sig.size() - 1)},
      {"signature one byte long", pk, sig_longer},
      {"empty signature", pk, {}},
      {"public key one byte short", pk.first(pk.size() - 1), sig},
      {"public key one byte long", pk_longer, sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Verification returns plain false for a wrong length, so a caller cannot tell it from a
    // signature that does not match.
    EXPECT_FALSE(ml_dsa_65_verify(c.public_key, {}, {}, c.signature));
  }
}

} // namespace
} // namespace quorvel::crypto
