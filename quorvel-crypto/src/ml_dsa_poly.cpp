#include "ml_dsa_poly.h"

namespace quorvel::crypto::detail::ml_dsa {
namespace {

constexpr std::int32_t ROOT_OF_UNITY = 1753;

constexpr std::int64_t power_mod_q(std::int64_t base, unsigned exponent) {
  std::int64_t result = 1;
  base %= Q;
  while (exponent != 0) {
    if ((exponent & 1) != 0) {
      result = result * base % Q;
    }
    base = base * base % Q;
    exponent >>= 1;
  }
  return result;
}

constexpr unsigned bit_reverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    r = (r << 1) | ((k >> i) & 1);
  }
  return r;
}

// ROOT_OF_UNITY^bitrev(k) * 2^32 mod± q: the twiddle factors in the order the butterflies
// use them, already in Montgomery form.
constexpr std::array<std::int32_t, N> make_zetas() {
  std::array<std::int32_t, N> zetas{};
  const std::int64_t montgomery = (std::int64_t{1} << 32) % Q;
  for (unsigned k = 0; k < N; ++k) {
    std::int64_t z = power_mod_q(ROOT_OF_UNITY, bit_reverse8(k)) * montgomery % Q;
    if (z > Q / 2) {
      z -= Q;
    }
    zetas[k] = static_cast<std::int32_t>(z);
  }
  return zetas;
}

constexpr std::array<std::int32_t, N> ZETAS = make_zetas();
static_assert(power_mod_q(ROOT_OF_UNITY, 256) == Q - 1, "1753 must be a 512th root of unity");
static_assert(ZETAS[1] == 25847);

// 2^64 / 256 mod q: undoes the factor 256 of the inverse butterflies, and after one
// Montgomery reduction leaves the factor 2^32.
constexpr std::int32_t INVERSE_SCALE = static_cast<std::int32_t>(power_mod_q(2, 56));

} // namespace

void ntt(Poly& a) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const std::int64_t zeta = ZETAS[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a.c[j + len]);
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
      const std::int64_t zeta = -ZETAS[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a.c[j];
        a.c[j] = t + a.c[j + len];
        a.c[j + len] = montgomery_reduce(zeta * (t - a.c[j + len]));
      }
    }
  }
  for (std::int32_t& x : a.c) {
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
  for (std::int32_t x : a.c) {
    // bound - 1 - |x| is negative exactly when |x| >= bound.
    over |= static_cast<std::uint32_t>(negative_mask(bound - 1 - absolute(centered(x))));
  }
  return over;
}

} // namespace quorvel::crypto::detail::ml_dsa
