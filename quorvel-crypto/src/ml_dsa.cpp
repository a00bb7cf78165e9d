#include "quorvel/crypto/ml_dsa.h"

#include "ml_dsa_field.h"
#include "ml_dsa_packing.h"
#include "ml_dsa_params.h"
#include "ml_dsa_poly.h"
#include "ml_dsa_sampling.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/sha3.h"

#include <memory>
#include <mutex>
#include <type_traits>

namespace quorvel::crypto {

namespace detail {

// What signing reads of a secret key, beyond the encoding: K, tr, the matrix expanded from
// rho, and s1, s2 and t0 in the NTT domain. Zeroed when it goes.
struct MlDsa65SigningParts {
  std::array<std::uint8_t, ml_dsa::SEED_BYTES> key{};
  std::array<std::uint8_t, ml_dsa::CRH_BYTES> tr{};
  ml_dsa::Matrix a;
  ml_dsa::PolyVec<ml_dsa::L> s1_hat;
  ml_dsa::PolyVec<ml_dsa::K> s2_hat;
  ml_dsa::PolyVec<ml_dsa::K> t0_hat;

  MlDsa65SigningParts() = default;
  MlDsa65SigningParts(const MlDsa65SigningParts&) = delete;
  MlDsa65SigningParts& operator=(const MlDsa65SigningParts&) = delete;
  ~MlDsa65SigningParts() {
    secure_zero(key);
    secure_zero(tr);
    wipe(a);
    wipe(s1_hat);
    wipe(s2_hat);
    wipe(t0_hat);
  }

private:
  template <class T> static void wipe(T& polys) {
    static_assert(std::is_trivially_copyable_v<T>);
    secure_zero(std::span(reinterpret_cast<std::uint8_t*>(&polys), sizeof polys));
  }
};

// An encoded secret key and, from its first signature on, its signing parts.
class MlDsa65LoadedKey {
public:
  explicit MlDsa65LoadedKey(std::span<const std::uint8_t, ml_dsa::SECRET_KEY_BYTES> encoded)
      : encoded_(encoded) {}

  const MlDsa65SigningParts& parts() const;

private:
  SecretBytes<ml_dsa::SECRET_KEY_BYTES> encoded_;
  mutable std::once_flag derived_;
  mutable std::unique_ptr<MlDsa65SigningParts> parts_;
};

} // namespace detail

namespace {

using namespace detail::ml_dsa;
using detail::MlDsa65LoadedKey;
using detail::MlDsa65SigningParts;

static_assert(PUBLIC_KEY_BYTES == ML_DSA_65_PUBLIC_KEY_BYTES);
static_assert(SECRET_KEY_BYTES == ML_DSA_65_SECRET_KEY_BYTES);
static_assert(SIGNATURE_BYTES == ML_DSA_65_SIGNATURE_BYTES);

using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;
using Seed = std::span<const std::uint8_t, SEED_BYTES>;
using Random = std::array<std::uint8_t, SEED_BYTES>;

// Where each part sits in an encoded key or signature.
constexpr std::size_t ETA_POLY_BYTES = packed_poly_bytes(ETA_BITS);
constexpr std::size_t T0_POLY_BYTES = packed_poly_bytes(T0_BITS);
constexpr std::size_t Z_POLY_BYTES = packed_poly_bytes(Z_BITS);

constexpr std::size_t SK_KEY_AT = SEED_BYTES;
constexpr std::size_t SK_TR_AT = SK_KEY_AT + SEED_BYTES;
constexpr std::size_t SK_S1_AT = SK_TR_AT + CRH_BYTES;
constexpr std::size_t SK_S2_AT = SK_S1_AT + L * ETA_POLY_BYTES;
constexpr std::size_t SK_T0_AT = SK_S2_AT + K * ETA_POLY_BYTES;
static_assert(SK_T0_AT + K * T0_POLY_BYTES == SECRET_KEY_BYTES);

constexpr std::size_t SIG_Z_AT = C_TILDE_BYTES;
constexpr std::size_t SIG_HINT_AT = SIG_Z_AT + L * Z_POLY_BYTES;
static_assert(SIG_HINT_AT + HINT_BYTES == SIGNATURE_BYTES);

constexpr std::int32_t T0_BOUND = 1 << (D - 1);

// Each signing attempt succeeds with probability about 1/5, so a key from key generation
// needs more than 814 attempts with probability below 2^-256. A key that still has no
// signature after that many is malformed (its parts do not belong together), and signing
// stops rather than looping for ever.
constexpr int MAX_SIGNING_ATTEMPTS = 814;

template <int BITS> PackedPoly<BITS> packed(std::span<std::uint8_t> bytes, std::size_t index) {
  return PackedPoly<BITS>(bytes.subspan(index * packed_poly_bytes(BITS), packed_poly_bytes(BITS)));
}

template <int BITS> PackedPolyView<BITS> packed_view(base::ByteView bytes, std::size_t index) {
  return PackedPolyView<BITS>(
      bytes.subspan(index * packed_poly_bytes(BITS), packed_poly_bytes(BITS)));
}

// The intermediates of one key operation, zeroed when the operation ends whichever way it
// ends. Kept on the heap: together they are tens of kilobytes.
template <class T> class Scratch {
public:
  static_assert(std::is_trivially_copyable_v<T>);
  Scratch() : value_(std::make_unique<T>()) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { secure_zero(std::span(reinterpret_cast<std::uint8_t*>(value_.get()), sizeof(T))); }
  T* operator->() { return value_.get(); }

private:
  std::unique_ptr<T> value_;
};

// A * v for v in the NTT domain; the result is back in the normal domain, in [0, q).
void multiply_matrix(const Matrix& a, const PolyVec<L>& v_hat, PolyVec<K>& out) {
  for (std::size_t i = 0; i < K; ++i) {
    pointwise_montgomery(out[i], a[i][0], v_hat[0]);
    for (std::size_t j = 1; j < L; ++j) {
      pointwise_montgomery_add(out[i], a[i][j], v_hat[j]);
    }
    reduce(out[i]);
    inverse_ntt_to_montgomery(out[i]);
    freeze(out[i]);
  }
}

// c * s for c and s in the NTT domain, back in the normal domain, in (-q, q): for sums that
// are frozen afterwards.
void multiply_unfrozen(const Poly& c_hat, const Poly& s_hat, Poly& out) {
  pointwise_montgomery(out, c_hat, s_hat);
  inverse_ntt_to_montgomery(out);
}

// c * s for c and s in the NTT domain, back in the normal domain, in [0, q).
void multiply(const Poly& c_hat, const Poly& s_hat, Poly& out) {
  multiply_unfrozen(c_hat, s_hat, out);
  freeze(out);
}

// mu = SHAKE256(tr || 0 || len(context) || context || message), the message representative
// of the pure signing form, absorbed in pieces so the message is never copied.
void message_representative(std::span<const std::uint8_t, CRH_BYTES> tr, base::ByteView message,
                            base::ByteView context, std::span<std::uint8_t, CRH_BYTES> mu) {
  Shake256 h;
  h.absorb(tr);
  const std::array<std::uint8_t, 2> prefix = {0, static_cast<std::uint8_t>(context.size())};
  h.absorb(prefix);
  h.absorb(context);
  h.absorb(message);
  h.squeeze(mu);
}

// c~ = SHAKE256(mu || w1Encode(w1)), the challenge seed that binds message and commitment.
void commitment_hash(std::span<const std::uint8_t, CRH_BYTES> mu, const PolyVec<K>& w1,
                     std::span<std::uint8_t, C_TILDE_BYTES> c_tilde) {
  std::array<std::uint8_t, W1_BYTES> encoded{};
  for (std::size_t i = 0; i < K; ++i) {
    simple_bit_pack<W1_BITS>(w1[i], packed<W1_BITS>(std::span(encoded), i));
  }
  Shake256 h;
  h.absorb(mu);
  h.absorb(encoded);
  h.squeeze(c_tilde);
  secure_zero(encoded);
}

struct KeyGenState {
  std::array<std::uint8_t, 2 * SEED_BYTES + CRH_BYTES> expanded{}; // rho || rho' || key
  Matrix a;
  PolyVec<L> s1;
  PolyVec<L> s1_hat;
  PolyVec<K> s2;
  PolyVec<K> t;
  PolyVec<K> t1;
  PolyVec<K> t0;
};

struct SignState {
  std::array<std::uint8_t, CRH_BYTES> mu{};
  std::array<std::uint8_t, CRH_BYTES> rho_second{};
  std::array<std::uint8_t, C_TILDE_BYTES> c_tilde{};
  MaskStreams masks;
  PolyVec<L> y;
  PolyVec<L> y_hat;
  PolyVec<K> w;
  PolyVec<K> w1;
  Poly c_hat;
  PolyVec<L> z;
  PolyVec<K> w_minus_cs2; // w - c*s2 mod q
  PolyVec<K> ct0;
  PolyVec<K> h;
};

struct VerifyState {
  std::array<std::uint8_t, CRH_BYTES> tr{};
  std::array<std::uint8_t, CRH_BYTES> mu{};
  std::array<std::uint8_t, C_TILDE_BYTES> c_tilde{};
  Matrix a;
  PolyVec<L> z_hat;
  PolyVec<K> t1_hat;
  PolyVec<K> w;
  PolyVec<K> h;
  Poly c_hat;
};

// The signing parts of an encoded secret key of the right length.
void load_parts(base::ByteView secret_key, MlDsa65SigningParts& p) {
  std::copy_n(secret_key.begin() + SK_KEY_AT, SEED_BYTES, p.key.begin());
  std::copy_n(secret_key.begin() + SK_TR_AT, CRH_BYTES, p.tr.begin());
  for (std::size_t i = 0; i < L; ++i) {
    bit_unpack<ETA_BITS>(packed_view<ETA_BITS>(secret_key.subspan(SK_S1_AT), i), ETA, p.s1_hat[i]);
    ntt(p.s1_hat[i]);
  }
  for (std::size_t i = 0; i < K; ++i) {
    bit_unpack<ETA_BITS>(packed_view<ETA_BITS>(secret_key.subspan(SK_S2_AT), i), ETA, p.s2_hat[i]);
    ntt(p.s2_hat[i]);
    bit_unpack<T0_BITS>(packed_view<T0_BITS>(secret_key.subspan(SK_T0_AT), i), T0_BOUND,
                        p.t0_hat[i]);
    ntt(p.t0_hat[i]);
  }
  expand_a(secret_key.first<SEED_BYTES>(), p.a);
}

// Signs M' = 0 || len(context) || context || message with the given 32 bytes of randomness.
// Fails with kind InvalidInput when the attempts run out, which only a malformed key makes
// happen.
base::Result<Signature> sign_internal(const MlDsa65SigningParts& p, base::ByteView message,
                                      base::ByteView context, const Random& rnd) {
  Scratch<SignState> s;

  message_representative(p.tr, message, context, s->mu);
  {
    Shake256 h;
    h.absorb(p.key);
    h.absorb(rnd);
    h.absorb(s->mu);
    h.squeeze(s->rho_second);
  }

  for (int attempt = 0; attempt < MAX_SIGNING_ATTEMPTS; ++attempt) {
    next_mask(s->rho_second, s->masks, s->y);
    for (std::size_t i = 0; i < L; ++i) {
      s->y_hat[i] = s->y[i];
      ntt(s->y_hat[i]);
    }
    multiply_matrix(p.a, s->y_hat, s->w);
    static_assert(GAMMA2 == GAMMA2_32, "the rounding steps below are those of (q - 1) / 32");
    for (std::size_t i = 0; i < K; ++i) {
      high_bits_32(s->w1[i], s->w[i]);
    }
    commitment_hash(s->mu, s->w1, s->c_tilde);
    sample_in_ball(s->c_tilde, s->c_hat);
    ntt(s->c_hat);

    // First decision: z must not reveal s1, and the low bits of w - c*s2 must not reveal s2.
    // Both are computed before it, so the timing shows only that the attempt was refused.
    std::uint32_t refused = 0;
    // The sums are frozen once: c*s1 + y and w - c*s2 lie well inside what freeze takes.
    for (std::size_t i = 0; i < L; ++i) {
      multiply_unfrozen(s->c_hat, p.s1_hat[i], s->z[i]);
      add(s->z[i], s->z[i], s->y[i]);
      freeze(s->z[i]);
      refused |= norm_at_least(s->z[i], GAMMA1 - BETA);
    }
    for (std::size_t i = 0; i < K; ++i) {
      Poly& r = s->w_minus_cs2[i];
      multiply_unfrozen(s->c_hat, p.s2_hat[i], r);
      subtract(r, s->w[i], r);
      freeze(r);
      refused |= low_bits_at_least_32(r, GAMMA2 - BETA);
    }
    if (refused != 0) {
      continue;
    }

    // Second decision: c*t0 must be small and the hints few enough to encode.
    std::int32_t hint_count = 0;
    for (std::size_t i = 0; i < K; ++i) {
      multiply(s->c_hat, p.t0_hat[i], s->ct0[i]);
      refused |= norm_at_least(s->ct0[i], GAMMA2);
      for (int j = 0; j < N; ++j) {
        const std::int32_t ct0 = s->ct0[i].c[j];
        const std::int32_t r = detail::ml_dsa::freeze(s->w_minus_cs2[i].c[j] + ct0);
        s->h[i].c[j] = make_hint<GAMMA2>(Q - ct0, r);
        hint_count += s->h[i].c[j];
      }
    }
    refused |=
        static_cast<std::uint32_t>(negative_mask(static_cast<std::int32_t>(OMEGA) - hint_count));
    if (refused != 0) {
      continue;
    }

    Signature signature;
    std::copy(s->c_tilde.begin(), s->c_tilde.end(), signature.begin());
    for (std::size_t i = 0; i < L; ++i) {
      Poly& z = s->z[i];
      for (std::int32_t& x : z.c) {
        x = centered(x);
      }
      bit_pack<Z_BITS>(z, GAMMA1, packed<Z_BITS>(std::span(signature).subspan(SIG_Z_AT), i));
    }
    hint_bit_pack(s->h, std::span(signature).subspan<SIG_HINT_AT, HINT_BYTES>());
    return signature;
  }
  return base::Error::of_kind(base::ErrorKind::InvalidInput,
                              "no ML-DSA-65 signature after {} attempts: the secret key is "
                              "malformed",
                              MAX_SIGNING_ATTEMPTS);
}

base::Result<void> check_secret_key(base::ByteView secret_key) {
  if (secret_key.size() != SECRET_KEY_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "an ML-DSA-65 secret key is {} bytes, not {}", SECRET_KEY_BYTES,
                                secret_key.size());
  }
  return base::ok();
}

base::Result<Signature> sign_checked(const MlDsa65SigningKey& key, base::ByteView message,
                                     base::ByteView context, const Random& rnd) {
  // The context first: a key signing for the first time derives its form in parts().
  if (context.size() > ML_DSA_MAX_CONTEXT_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "a signature context is at most {} bytes, not {}",
                                ML_DSA_MAX_CONTEXT_BYTES, context.size());
  }
  const MlDsa65SigningParts* parts = key.parts();
  if (parts == nullptr) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "the ML-DSA-65 signing key holds no key");
  }
  return sign_internal(*parts, message, context, rnd);
}

// Signing with an encoded key loads it for this one signature.
base::Result<Signature> sign_checked(base::ByteView secret_key, base::ByteView message,
                                     base::ByteView context, const Random& rnd) {
  auto key = MlDsa65SigningKey::load(secret_key);
  if (!key) {
    return std::move(key.error());
  }
  return sign_checked(*key, message, context, rnd);
}

} // namespace

MlDsa65KeyPair ml_dsa_65_key_pair_from_seed(Seed seed) {
  Scratch<KeyGenState> s;
  {
    Shake256 h;
    h.absorb(seed);
    const std::array<std::uint8_t, 2> dimensions = {static_cast<std::uint8_t>(K),
                                                    static_cast<std::uint8_t>(L)};
    h.absorb(dimensions);
    h.squeeze(s->expanded);
  }
  const auto rho = std::span(s->expanded).first<SEED_BYTES>();
  const auto rho_prime = std::span(s->expanded).subspan<SEED_BYTES, CRH_BYTES>();
  const auto key = std::span(s->expanded).subspan<SEED_BYTES + CRH_BYTES, SEED_BYTES>();

  expand_a(rho, s->a);
  expand_s(rho_prime, s->s1, s->s2);
  for (std::size_t i = 0; i < L; ++i) {
    s->s1_hat[i] = s->s1[i];
    ntt(s->s1_hat[i]);
  }
  multiply_matrix(s->a, s->s1_hat, s->t);
  for (std::size_t i = 0; i < K; ++i) {
    for (int j = 0; j < N; ++j) {
      const Power2Rounded parts = power2round(detail::ml_dsa::freeze(s->t[i].c[j] + s->s2[i].c[j]));
      s->t1[i].c[j] = parts.r1;
      s->t0[i].c[j] = parts.r0;
    }
  }

  MlDsa65KeyPair pair;
  std::copy(rho.begin(), rho.end(), pair.public_key.begin());
  for (std::size_t i = 0; i < K; ++i) {
    simple_bit_pack<T1_BITS>(s->t1[i],
                             packed<T1_BITS>(std::span(pair.public_key).subspan(SEED_BYTES), i));
  }

  const std::span<std::uint8_t> sk = pair.secret_key.span();
  std::copy(rho.begin(), rho.end(), sk.begin());
  std::copy(key.begin(), key.end(), sk.begin() + SK_KEY_AT);
  {
    Shake256 h;
    h.absorb(pair.public_key);
    h.squeeze(sk.subspan(SK_TR_AT, CRH_BYTES));
  }
  for (std::size_t i = 0; i < L; ++i) {
    bit_pack<ETA_BITS>(s->s1[i], ETA, packed<ETA_BITS>(sk.subspan(SK_S1_AT), i));
  }
  for (std::size_t i = 0; i < K; ++i) {
    bit_pack<ETA_BITS>(s->s2[i], ETA, packed<ETA_BITS>(sk.subspan(SK_S2_AT), i));
    bit_pack<T0_BITS>(s->t0[i], T0_BOUND, packed<T0_BITS>(sk.subspan(SK_T0_AT), i));
  }

  pair.signing =
      MlDsa65SigningKey(std::make_shared<const MlDsa65LoadedKey>(pair.secret_key.span()));
  return pair;
}

const MlDsa65SigningParts& detail::MlDsa65LoadedKey::parts() const {
  std::call_once(derived_, [this] {
    auto parts = std::make_unique<MlDsa65SigningParts>();
    load_parts(encoded_.view(), *parts);
    parts_ = std::move(parts);
  });
  return *parts_;
}

const MlDsa65SigningParts* MlDsa65SigningKey::parts() const {
  return key_ == nullptr ? nullptr : &key_->parts();
}

base::Result<MlDsa65SigningKey> MlDsa65SigningKey::load(base::ByteView secret_key) {
  if (auto checked = check_secret_key(secret_key); !checked) {
    return std::move(checked.error());
  }
  return MlDsa65SigningKey(
      std::make_shared<const MlDsa65LoadedKey>(secret_key.first<SECRET_KEY_BYTES>()));
}

base::Result<Signature> ml_dsa_65_sign(base::ByteView secret_key, base::ByteView message,
                                       base::ByteView context) {
  Random rnd;
  random_bytes(rnd);
  base::Result<Signature> signature = sign_checked(secret_key, message, context, rnd);
  secure_zero(rnd);
  return signature;
}

base::Result<Signature> ml_dsa_65_sign_deterministic(base::ByteView secret_key,
                                                     base::ByteView message,
                                                     base::ByteView context) {
  const Random rnd{};
  return sign_checked(secret_key, message, context, rnd);
}

base::Result<Signature> ml_dsa_65_sign(const MlDsa65SigningKey& key, base::ByteView message,
                                       base::ByteView context) {
  Random rnd;
  random_bytes(rnd);
  base::Result<Signature> signature = sign_checked(key, message, context, rnd);
  secure_zero(rnd);
  return signature;
}

base::Result<Signature> ml_dsa_65_sign_deterministic(const MlDsa65SigningKey& key,
                                                     base::ByteView message,
                                                     base::ByteView context) {
  const Random rnd{};
  return sign_checked(key, message, context, rnd);
}

bool ml_dsa_65_verify(base::ByteView public_key, base::ByteView message, base::ByteView context,
                      base::ByteView signature) {
  if (public_key.size() != PUBLIC_KEY_BYTES || signature.size() != SIGNATURE_BYTES ||
      context.size() > ML_DSA_MAX_CONTEXT_BYTES) {
    return false;
  }
  // Everything here is public, so the checks may return early.
  Scratch<VerifyState> s;
  if (!hint_bit_unpack(signature.subspan<SIG_HINT_AT, HINT_BYTES>(), s->h)) {
    return false;
  }
  for (std::size_t i = 0; i < L; ++i) {
    Poly& z = s->z_hat[i];
    bit_unpack<Z_BITS>(packed_view<Z_BITS>(signature.subspan(SIG_Z_AT), i), GAMMA1, z);
    if (norm_at_least(z, GAMMA1 - BETA) != 0) {
      return false;
    }
    ntt(z);
  }

  expand_a(public_key.first<SEED_BYTES>(), s->a);
  {
    Shake256 h;
    h.absorb(public_key);
    h.squeeze(s->tr);
  }
  message_representative(s->tr, message, context, s->mu);
  sample_in_ball(signature.first<C_TILDE_BYTES>(), s->c_hat);
  ntt(s->c_hat);

  // w'approx = A*z - c*t1*2^d, then the hints recover w1.
  for (std::size_t i = 0; i < K; ++i) {
    Poly& t1 = s->t1_hat[i];
    simple_bit_unpack<T1_BITS>(packed_view<T1_BITS>(public_key.subspan(SEED_BYTES), i), t1);
    for (std::int32_t& x : t1.c) {
      x <<= D;
    }
    ntt(t1);
  }
  for (std::size_t i = 0; i < K; ++i) {
    Poly& w = s->w[i];
    pointwise_montgomery(w, s->c_hat, s->t1_hat[i]);
    for (std::int32_t& x : w.c) {
      x = -x;
    }
    for (std::size_t j = 0; j < L; ++j) {
      pointwise_montgomery_add(w, s->a[i][j], s->z_hat[j]);
    }
    reduce(w);
    inverse_ntt_to_montgomery(w);
    freeze(w);
    for (int j = 0; j < N; ++j) {
      w.c[j] = use_hint<GAMMA2>(s->h[i].c[j], w.c[j]);
    }
  }
  commitment_hash(s->mu, s->w, s->c_tilde);
  return constant_time_equal(s->c_tilde, signature.first<C_TILDE_BYTES>());
}

} // namespace quorvel::crypto
