#include "quorvel/crypto/ed25519.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/short_id.h"

#include "quorvel/base/hex.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace quorvel::crypto {
namespace {

using Encoded = std::array<std::uint8_t, 32>;

constexpr std::uint8_t hex_digit(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// 32 bytes written as 64 hexadecimal digits in memory order (little-endian numbers).
constexpr Encoded bytes_of(std::string_view hex) {
  Encoded out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  }
  return out;
}

// The field prime 2^255 - 19.
constexpr Encoded FIELD_PRIME =
    bytes_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// The curve constant d = -121665/121666 mod p.
constexpr Encoded CURVE_D =
    bytes_of("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
// The order of the prime-order subgroup, 2^252 + 27742317777372353535851937790883648493.
constexpr Encoded GROUP_ORDER =
    bytes_of("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// The canonical encodings of the eight points of small order: the neutral point, the point
// of order 2, both points of order 4 and the four of order 8. A non-canonical encoding of one
// of them is refused before this list is consulted.
constexpr std::array<Encoded, 8> SMALL_ORDER_POINTS = {
    bytes_of("0100000000000000000000000000000000000000000000000000000000000000"),
    bytes_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    bytes_of("0000000000000000000000000000000000000000000000000000000000000000"),
    bytes_of("0000000000000000000000000000000000000000000000000000000000000080"),
    bytes_of("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
    bytes_of("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
    bytes_of("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    bytes_of("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
};

// a < b for 256-bit little-endian numbers. Only public values are compared, so the early exit
// leaks nothing.
bool less_than(const std::uint8_t* a, const Encoded& b) {
  for (std::size_t i = b.size(); i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] < b[i];
    }
  }
  return false;
}

BigNumPtr number_of(const Encoded& little_endian) {
  return BigNumPtr(
      BN_lebin2bn(little_endian.data(), static_cast<int>(little_endian.size()), nullptr));
}

enum class CurveCheck { OffCurve, OnCurve, OnCurveWithZeroX };

// Whether y lies on the curve -x^2 + y^2 = 1 + d x^2 y^2, that is whether
// x^2 = (y^2 - 1) / (d y^2 + 1) has a root, and whether that root is 0. The values are
// public, so OpenSSL's variable-time arithmetic is fine here.
base::Result<CurveCheck> check_curve(const Encoded& y_bytes) {
  BnCtxPtr ctx(BN_CTX_new());
  BigNumPtr p = number_of(FIELD_PRIME);
  BigNumPtr d = number_of(CURVE_D);
  BigNumPtr y = number_of(y_bytes);
  BigNumPtr y2(BN_new());
  BigNumPtr u(BN_new());
  BigNumPtr v(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v ||
      BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) != 1 ||
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()) != 1) {
    return openssl_error().context("checking an ed25519 point");
  }
  if (BN_is_zero(u.get()) != 0) {
    return CurveCheck::OnCurveWithZeroX;
  }
  // v is never 0 (d is not a square), so u/v is a square exactly when u*v is one.
  if (BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get()) != 1) {
    return openssl_error().context("checking an ed25519 point");
  }
  int symbol = BN_kronecker(u.get(), p.get(), ctx.get());
  if (symbol == -2) {
    return openssl_error().context("checking an ed25519 point");
  }
  return symbol == 1 ? CurveCheck::OnCurve : CurveCheck::OffCurve;
}

// Why an encoded point is not acceptable as a public key, or nothing when it is.
base::Result<std::optional<std::string_view>> point_refusal(const Encoded& encoded) {
  bool sign = (encoded[31] & 0x80) != 0;
  Encoded y = encoded;
  y[31] &= 0x7f;
  if (!less_than(y.data(), FIELD_PRIME)) {
    return "not a canonical point encoding (y is not below 2^255 - 19)";
  }
  base::Result<CurveCheck> curve = check_curve(y);
  if (!curve) {
    return std::move(curve.error());
  }
  if (*curve == CurveCheck::OffCurve) {
    return "not a point on the curve";
  }
  if (*curve == CurveCheck::OnCurveWithZeroX && sign) {
    return "not a canonical point encoding (negative zero x)";
  }
  if (std::ranges::find(SMALL_ORDER_POINTS, encoded) != SMALL_ORDER_POINTS.end()) {
    return "a point of small order";
  }
  return std::nullopt;
}

// libsodium must initialise once before its first use; sodium_init may be called from any
// thread and a function-local static runs it once.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

} // namespace

base::Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != ED25519_PUBLIC_KEY_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "an ed25519 public key is {} bytes, not {}",
                                ED25519_PUBLIC_KEY_BYTES, bytes.size());
  }
  Encoded encoded;
  std::ranges::copy(bytes, encoded.begin());
  base::Result<std::optional<std::string_view>> refusal = point_refusal(encoded);
  if (!refusal) {
    return std::move(refusal.error());
  }
  if (const std::optional<std::string_view>& reason = *refusal; reason.has_value()) {
    return base::Error::of_kind(base::ErrorKind::InvalidData, "invalid ed25519 public key: {}",
                                *reason);
  }
  return Ed25519PublicKey(encoded);
}

std::string Ed25519PublicKey::short_id() const {
  return short_id_of(bytes_);
}

base::Result<void> Ed25519PublicKey::verify(base::ByteView message,
                                            base::ByteView signature) const {
  if (signature.size() != ED25519_SIGNATURE_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "an ed25519 signature is {} bytes, not {}", ED25519_SIGNATURE_BYTES,
                                signature.size());
  }
  // S is the second half, a little-endian number; S + order would verify just as well, so
  // only the reduced form is accepted.
  if (!less_than(signature.data() + 32, GROUP_ORDER)) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "ed25519 signature is not canonical (S is not below the order)");
  }
  // libsodium verifies in about half of OpenSSL's time here, which bounds the intake of
  // devices' signed activity records. It refuses what OpenSSL refuses, and also an R of small
  // order, which no signer makes.
  if (!sodium_ready()) {
    return base::Error("libsodium did not initialise")
        .context("verifying with ed25519 key {}", short_id());
  }
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  bytes_.data()) == 0) {
    return base::ok();
  }
  return base::Error::of_kind(base::ErrorKind::InvalidData,
                              "ed25519 signature does not verify with key {}", short_id());
}

base::Result<Ed25519SecretKey> Ed25519SecretKey::generate() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    return openssl_error().context("generating an ed25519 key");
  }
  return from_evp(std::move(key));
}

base::Result<Ed25519SecretKey> Ed25519SecretKey::from_bytes(base::ByteView secret) {
  if (secret.size() != ED25519_SECRET_KEY_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "an ed25519 secret key is {} bytes, not {}",
                                ED25519_SECRET_KEY_BYTES, secret.size());
  }
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, secret.data(), secret.size()));
  if (!key) {
    return openssl_error().context("reading an ed25519 secret key");
  }
  return from_evp(std::move(key));
}

base::Result<Ed25519SecretKey> Ed25519SecretKey::from_evp(EvpPkeyPtr key) {
  std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> public_bytes{};
  std::size_t length = public_bytes.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_bytes.data(), &length) != 1 ||
      length != public_bytes.size()) {
    return openssl_error().context("computing an ed25519 public key");
  }
  // A public key computed from a secret is a multiple of the base point: canonical and of
  // prime order, so the import checks are not needed here.
  return Ed25519SecretKey(std::move(key), Ed25519PublicKey(public_bytes));
}

base::Result<Ed25519Signature> Ed25519SecretKey::sign(base::ByteView message) const {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_DigestSign(md.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return openssl_error().context("signing with ed25519 key {}", short_id());
  }
  return signature;
}

} // namespace quorvel::crypto
