/*
 * Turns Ed25519 keys into X25519 keys. A public key is decoded to its Edwards y, checked to lie on
 * the curve and mapped to the Montgomery u coordinate. A secret key is expanded as Ed25519 itself
 * does, with SHA-512 over the seed, and the clamped first half becomes the X25519 scalar. The two
 * conversions agree: the public key of a converted secret is the converted public key.
 */
#include "quorvel/crypto/x25519_of_ed25519.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/secret.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace quorvel::crypto {
namespace {

constexpr std::size_t POINT_BYTES = 32;

// The field arithmetic of curve25519 on OpenSSL's big numbers. The inputs are public keys,
// so variable time is fine here.
class Field {
public:
  // Each step runs only if those before it succeeded, and ok_ records the outcome. The modulus and
  // d may be used only when ok() is true.
  Field() : ctx_(BN_CTX_new()), p_(BN_new()), d_(BN_new()) {
    // p = 2^255 - 19, d = -121665 / 121666.
    ok_ = ctx_ && p_ && d_ && BN_set_bit(p_.get(), 255) == 1 && BN_sub_word(p_.get(), 19) == 1;
    BigNumPtr numerator(BN_new());
    BigNumPtr denominator(BN_new());
    // Subtracting from p gives p - 121665, which is -121665 in the field; the division is a
    // multiplication by the inverse.
    ok_ = ok_ && numerator && denominator && BN_set_word(numerator.get(), 121665) == 1 &&
          BN_sub(numerator.get(), p_.get(), numerator.get()) == 1 &&
          BN_set_word(denominator.get(), 121666) == 1 &&
          BN_mod_inverse(denominator.get(), denominator.get(), p_.get(), ctx_.get()) &&
          BN_mod_mul(d_.get(), numerator.get(), denominator.get(), p_.get(), ctx_.get()) == 1;
  }

  bool ok() const { return ok_; }
  // This is scratch space that the arithmetic changes even through a const Field, so a Field must
  // not be used by two threads at once.
  BN_CTX* ctx() const { return ctx_.get(); }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }

private:
  BnCtxPtr ctx_;
  BigNumPtr p_;
  BigNumPtr d_;
  bool ok_ = false;
};

// The point must have exactly POINT_BYTES bytes, which the caller checks, because the copy below
// is bounded only by the view's length.
std::optional<X25519PublicKey> convert(base::ByteView point, const Field& field) {
  std::array<std::uint8_t, POINT_BYTES> y_bytes{};
  std::copy(point.begin(), point.end(), y_bytes.begin());
  // The encoding is y in little-endian order with the sign of x in the top bit of the last byte.
  // The result depends on y alone, so the sign serves only to refuse a negative zero below.
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BN_CTX* ctx = field.ctx();
  BigNumPtr y(BN_lebin2bn(y_bytes.data(), POINT_BYTES, nullptr));
  BigNumPtr y2(BN_new());
  BigNumPtr u(BN_new());
  BigNumPtr v(BN_new());
  BigNumPtr x2(BN_new());
  BigNumPtr one(BN_new());
  if (!y || !y2 || !u || !v || !x2 || !one || BN_one(one.get()) != 1) {
    return std::nullopt;
  }
  // A non-canonical y has a second encoding of the same point.
  if (BN_cmp(y.get(), field.p()) >= 0) {
    return std::nullopt;
  }
  // x^2 = (y^2 - 1) / (d y^2 + 1); d is not a square, so the divisor is never 0.
  if (BN_mod_sqr(y2.get(), y.get(), field.p(), ctx) != 1 ||
      BN_mod_sub(u.get(), y2.get(), one.get(), field.p(), ctx) != 1 ||
      BN_mod_mul(v.get(), field.d(), y2.get(), field.p(), ctx) != 1 ||
      BN_mod_add(v.get(), v.get(), one.get(), field.p(), ctx) != 1 ||
      !BN_mod_inverse(v.get(), v.get(), field.p(), ctx) ||
      BN_mod_mul(x2.get(), u.get(), v.get(), field.p(), ctx) != 1) {
    return std::nullopt;
  }
  if (BN_is_zero(x2.get())) {
    // x = 0 has no negative form.
    if (x_negative) {
      return std::nullopt;
    }
  } else {
    // Only the existence of a root matters: without one, no point on the curve has this y. The
    // root itself is dropped.
    BigNumPtr x(BN_mod_sqrt(nullptr, x2.get(), field.p(), ctx));
    if (!x) {
      return std::nullopt;
    }
  }

  // u = (1 + y) / (1 - y).
  BigNumPtr numerator(BN_new());
  // The Ed25519 base point has y = 4/5, which gives u = (9/5) / (1/5) = 9, the base point of
  // X25519.
  BigNumPtr denominator(BN_new());
  BigNumPtr montgomery(BN_new());
  if (!numerator || !denominator || !montgomery ||
      BN_mod_add(numerator.get(), one.get(), y.get(), field.p(), ctx) != 1 ||
      BN_mod_sub(denominator.get(), one.get(), y.get(), field.p(), ctx) != 1) {
    return std::nullopt;
  }
  // The neutral point has y = 1 and so no quotient. It maps to u = 0; without this branch the
  // inversion would fail and the point would be refused.
  if (BN_is_zero(denominator.get())) {
    BN_zero(montgomery.get());
  } else if (!BN_mod_inverse(denominator.get(), denominator.get(), field.p(), ctx) ||
             BN_mod_mul(montgomery.get(), numerator.get(), denominator.get(), field.p(), ctx) !=
                 1) {
    return std::nullopt;
  }
  X25519PublicKey out{};
  // The padded form fills all 32 bytes with zeros at the high end, so a small value such as 9
  // still gives a full key.
  if (BN_bn2lebinpad(montgomery.get(), out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(out.size())) {
    return std::nullopt;
  }
  return out;
}

} // namespace

std::optional<X25519PublicKey> x25519_public_of_ed25519(base::ByteView point) {
  if (point.size() != POINT_BYTES) {
    return std::nullopt;
  }
  const Field field;
  if (!field.ok()) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto converted = convert(point, field);
  // A failed square root leaves an entry behind; the answer already says "no point".
  ERR_clear_error();
  return converted;
}

base::Result<X25519SecretKey> x25519_secret_of_ed25519(const Ed25519SecretKey& key) {
  // X25519 clamps the scalar again on use, which changes nothing.
  SecretBytes<ED25519_SECRET_KEY_BYTES> seed;
  std::size_t seed_length = seed.size();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  const bool expanded =
      EVP_PKEY_get_raw_private_key(key.native_handle(), seed.data(), &seed_length) == 1 &&
      seed_length == seed.size() &&
      EVP_Digest(seed.data(), seed.size(), digest.data(), &digest_length, EVP_sha512(), nullptr) ==
          1;
  // The copy and the wipe come before the check, so the digest is cleared on the failing path too.
  SecretBytes<X25519_SECRET_KEY_BYTES> scalar(
      std::span<const std::uint8_t, X25519_SECRET_KEY_BYTES>(digest.data(),
                                                             X25519_SECRET_KEY_BYTES));
  secure_zero(digest);
  if (!expanded) {
    return openssl_error();
  }
  // Clamping clears the low three bits, making the scalar a multiple of 8, clears bit 255 and sets
  // bit 254. A first byte of 0xff becomes 0xf8, and a last byte of 0x00 becomes 0x40.
  scalar.data()[0] &= 248;
  scalar.data()[31] &= 127;
  scalar.data()[31] |= 64;
  return X25519SecretKey::from_bytes(scalar.view());
}

} // namespace quorvel::crypto
