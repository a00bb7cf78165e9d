/*
 * Turns a 32-byte compressed Edwards point into the u coordinate of the matching Montgomery point,
 * or into nothing. montgomery_of_edwards checks the length, builds a Field holding the prime, the
 * curve constant and a scratch context, and hands both to convert, which decodes the point and
 * does the division. Failure shows as an empty result alone; once OpenSSL has been used, its error
 * queue is emptied before the return.
 */
#include "edwards_point.h"

#include "quorvel/crypto/openssl_ptr.h"

#include <openssl/bn.h>
#include <openssl/err.h>

namespace quorvel::proto::detail {
namespace {

constexpr std::size_t POINT_BYTES = 32;

// The field arithmetic of curve25519 on OpenSSL's big numbers. The inputs are public keys,
// so variable time is fine here.
class Field {
public:
  Field() : ctx_(BN_CTX_new()), p_(BN_new()), d_(BN_new()) {
    // p = 2^255 - 19, d = -121665 / 121666.
    ok_ = ctx_ && p_ && d_ && BN_set_bit(p_.get(), 255) == 1 && BN_sub_word(p_.get(), 19) == 1;
    crypto::BigNumPtr numerator(BN_new());
    crypto::BigNumPtr denominator(BN_new());
    // p - 121665 stands for -121665 mod p, as BN_set_word takes no negative number. The && chain
    // stops at the first failed allocation or step, so no later call gets a null pointer.
    ok_ = ok_ && numerator && denominator && BN_set_word(numerator.get(), 121665) == 1 &&
          BN_sub(numerator.get(), p_.get(), numerator.get()) == 1 &&
          BN_set_word(denominator.get(), 121666) == 1 &&
          BN_mod_inverse(denominator.get(), denominator.get(), p_.get(), ctx_.get()) &&
          BN_mod_mul(d_.get(), numerator.get(), denominator.get(), p_.get(), ctx_.get()) == 1;
  }

  // Must be true before ctx(), p() or d() are used: after a failed constructor step they may be
  // null or half computed.
  bool ok() const { return ok_; }
  BN_CTX* ctx() const { return ctx_.get(); }
  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }

private:
  crypto::BnCtxPtr ctx_;
  crypto::BigNumPtr p_;
  crypto::BigNumPtr d_;
  bool ok_ = false;
};

// Needs exactly 32 bytes: the copy below has no bound of its own and relies on the size check in
// montgomery_of_edwards.
std::optional<std::array<std::uint8_t, 32>> convert(base::ByteView point, const Field& field) {
  std::array<std::uint8_t, POINT_BYTES> y_bytes{};
  std::copy(point.begin(), point.end(), y_bytes.begin());
  // In little-endian order byte 31 is the top one: its high bit is the sign of x, the other 255
  // bits are y. Left in place, a set sign bit would push y past p and a valid point would be
  // refused.
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BN_CTX* ctx = field.ctx();
  crypto::BigNumPtr y(BN_lebin2bn(y_bytes.data(), POINT_BYTES, nullptr));
  crypto::BigNumPtr y2(BN_new());
  crypto::BigNumPtr u(BN_new());
  crypto::BigNumPtr v(BN_new());
  crypto::BigNumPtr x2(BN_new());
  crypto::BigNumPtr one(BN_new());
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
    // Only the existence of a root matters, as it shows that the point is on the curve. Its value
    // is dropped: u depends on y alone, so both signs of x give the same u.
    crypto::BigNumPtr x(BN_mod_sqrt(nullptr, x2.get(), field.p(), ctx));
    if (!x) {
      return std::nullopt;
    }
  }

  // u = (1 + y) / (1 - y).
  crypto::BigNumPtr numerator(BN_new());
  crypto::BigNumPtr denominator(BN_new());
  crypto::BigNumPtr montgomery(BN_new());
  if (!numerator || !denominator || !montgomery ||
      BN_mod_add(numerator.get(), one.get(), y.get(), field.p(), ctx) != 1 ||
      BN_mod_sub(denominator.get(), one.get(), y.get(), field.p(), ctx) != 1) {
    return std::nullopt;
  }
  // 1 - y has no inverse here, so without this branch BN_mod_inverse would fail and a valid point
  // would be refused.
  if (BN_is_zero(denominator.get())) {
    BN_zero(montgomery.get());
  } else if (!BN_mod_inverse(denominator.get(), denominator.get(), field.p(), ctx) ||
             BN_mod_mul(montgomery.get(), numerator.get(), denominator.get(), field.p(), ctx) !=
                 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  // Pads to the full 32 bytes, so a small u keeps its zero bytes at the high end.
  if (BN_bn2lebinpad(montgomery.get(), out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(out.size())) {
    return std::nullopt;
  }
  return out;
}

} // namespace

std::optional<std::array<std::uint8_t, 32>> montgomery_of_edwards(base::ByteView point) {
  if (point.size() != POINT_BYTES) {
    return std::nullopt;
  }
  const Field field;
  if (!field.ok()) {
    // The queue belongs to the thread: an entry left in it could be taken for the failure of a
    // later, unrelated OpenSSL call.
    ERR_clear_error();
    return std::nullopt;
  }
  auto converted = convert(point, field);
  // A failed square root leaves an entry behind; the answer already says "no point".
  ERR_clear_error();
  return converted;
}

} // namespace quorvel::proto::detail
