/*
 * Implements polynomial arithmetic mod q as scalar loops in `portable`, plus outer functions of
 * the same names that choose between those and the AVX2 forms on every call. A product takes both
 * operands through ntt, multiplies them pointwise and applies the inverse transform, with reduce
 * in between once sums have outgrown its input range.
 */
#include "ml_dsa_poly.h"

#include "cpu_features.h"
#include "ml_dsa_zetas.h"

namespace quorvel::crypto::detail::ml_dsa {

namespace portable {

void ntt(Poly& a) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      // The pre-increment skips ZETAS[0]; the eight layers use 1 + 2 + ... + 128 = 255 entries, in
      // order.
      const std::int64_t zeta = ZETAS[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a.c[j + len]);
        // Each layer adds less than q to the magnitude, so eight layers take q to 9q without any
        // reduction.
        a.c[j + len] = a.c[j] - t;
        a.c[j] = a.c[j] + t;
      }
    }
  }
}

void inverse_ntt_to_montgomery(Poly& a) {
  unsigned k = N;
  for (unsigned len = 1; len < N; len <<= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      // Walks the table backwards from 255 to 1, negated, to undo the layers of ntt in reverse.
      const std::int64_t zeta = -ZETAS[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a.c[j];
        // Sums double per layer without reduction. From inputs below q they stay under 256q =
        // 2145386752, which just fits an int32; larger inputs could overflow.
        a.c[j] = t + a.c[j + len];
        a.c[j + len] = montgomery_reduce(zeta * (t - a.c[j + len]));
      }
    }
  }
  for (std::int32_t& x : a.c) {
    // Besides scaling, this brings the grown sums back into (-q, q).
    x = montgomery_reduce(std::int64_t{INVERSE_SCALE} * x);
  }
}

void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) {
    out.c[i] = montgomery_reduce(std::int64_t{a.c[i]} * b.c[i]);
  }
}

void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) {
    // Five products added to a zero polynomial stay within 5q, so reduce has to run before the
    // inverse transform.
    out.c[i] += montgomery_reduce(std::int64_t{a.c[i]} * b.c[i]);
  }
}

void reduce(Poly& a) {
  for (std::int32_t& x : a.c) {
    x = reduce32(x);
  }
}

void freeze(Poly& a) {
  for (std::int32_t& x : a.c) {
    // Qualified because the Poly overload in this namespace hides the scalar one.
    x = ml_dsa::freeze(x);
  }
}

void add(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) {
    out.c[i] = a.c[i] + b.c[i];
  }
}

void subtract(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < N; ++i) {
    out.c[i] = a.c[i] - b.c[i];
  }
}

std::uint32_t norm_at_least(const Poly& a, std::int32_t bound) {
  std::uint32_t over = 0;
  // For x = q - 3, centered gives -3, so a bound of 3 yields 3 - 1 - 3 = -1 and sets the mask.
  for (std::int32_t x : a.c) {
    // bound - 1 - |x| is negative exactly when |x| >= bound.
    over |= static_cast<std::uint32_t>(negative_mask(bound - 1 - absolute(centered(x))));
  }
  return over;
}

void high_bits_32(Poly& out, const Poly& a) {
  for (int i = 0; i < N; ++i) {
    // Results are 0 to 15, which fit the W1_BITS fields.
    out.c[i] = high_bits<GAMMA2_32>(a.c[i]);
  }
}

std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound) {
  std::uint32_t over = 0;
  for (std::int32_t x : a.c) {
    // decompose already returns signed low bits, so centered is not needed: r = 523775 gives r1 =
    // 1 and r0 = -1.
    over |= static_cast<std::uint32_t>(negative_mask(bound - 1 - absolute(low_bits<GAMMA2_32>(x))));
  }
  return over;
}

} // namespace portable

void ntt(Poly& a) {
  if (avx2_forms_allowed()) {
    avx2::ntt(a);
  } else {
    portable::ntt(a);
  }
}

void inverse_ntt_to_montgomery(Poly& a) {
  if (avx2_forms_allowed()) {
    avx2::inverse_ntt_to_montgomery(a);
  } else {
    portable::inverse_ntt_to_montgomery(a);
  }
}

void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) {
  if (avx2_forms_allowed()) {
    avx2::pointwise_montgomery(out, a, b);
  } else {
    portable::pointwise_montgomery(out, a, b);
  }
}

void pointwise_montgomery_add(Poly& out, const Poly& a, const Poly& b) {
  if (avx2_forms_allowed()) {
    avx2::pointwise_montgomery_add(out, a, b);
  } else {
    portable::pointwise_montgomery_add(out, a, b);
  }
}

void reduce(Poly& a) {
  if (avx2_forms_allowed()) {
    avx2::reduce(a);
  } else {
    portable::reduce(a);
  }
}

void freeze(Poly& a) {
  if (avx2_forms_allowed()) {
    avx2::freeze(a);
  } else {
    portable::freeze(a);
  }
}

void add(Poly& out, const Poly& a, const Poly& b) {
  if (avx2_forms_allowed()) {
    avx2::add(out, a, b);
  } else {
    portable::add(out, a, b);
  }
}

void subtract(Poly& out, const Poly& a, const Poly& b) {
  if (avx2_forms_allowed()) {
    avx2::subtract(out, a, b);
  } else {
    portable::subtract(out, a, b);
  }
}

void high_bits_32(Poly& out, const Poly& a) {
  if (avx2_forms_allowed()) {
    avx2::high_bits_32(out, a);
  } else {
    portable::high_bits_32(out, a);
  }
}

std::uint32_t low_bits_at_least_32(const Poly& a, std::int32_t bound) {
  return avx2_forms_allowed() ? avx2::low_bits_at_least_32(a, bound)
                              : portable::low_bits_at_least_32(a, bound);
}

// The result is a mask, so callers can OR it across polynomials and test once.
std::uint32_t norm_at_least(const Poly& a, std::int32_t bound) {
  return avx2_forms_allowed() ? avx2::norm_at_least(a, bound) : portable::norm_at_least(a, bound);
}

} // namespace quorvel::crypto::detail::ml_dsa
