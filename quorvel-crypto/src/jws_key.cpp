/*
 * Turns raw RSA and EC numbers into OpenSSL public keys and checks JWS signatures with them. Both
 * factories validate their input, fill a parameter builder and share key_from_params; the result
 * is kept together with its KeyKind. Verification looks the algorithm name up in one table,
 * refuses a key of another kind, brings the signature to the form OpenSSL reads and runs the
 * digest check. Failures after OpenSSL calls clear the thread's error queue, so a refused key or
 * signature leaves no stale error for later callers.
 */
#include "quorvel/crypto/jws_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <optional>

namespace quorvel::crypto {
namespace {

using ParamBldPtr =
    std::unique_ptr<OSSL_PARAM_BLD, OpensslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpensslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpensslDeleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The error text in rsa() spells this number out, so change both together.
constexpr std::size_t MIN_RSA_BITS = 2048;

struct Algorithm {
  std::string_view name;
  bool rsa;
  // For ECDSA: the curve's coordinate size in bytes.
  std::size_t coordinate;
  // A function pointer rather than its result, as EVP_sha256() cannot be called in a constant
  // expression.
  const EVP_MD* (*digest)();
};

// Names match exactly, case included; a name without a row is refused. ES512 pairs SHA-512 with
// P-521, whose 521 bits need 66 bytes.
constexpr std::array<Algorithm, 6> ALGORITHMS = {{
    {"RS256", true, 0, &EVP_sha256},
    {"RS384", true, 0, &EVP_sha384},
    {"RS512", true, 0, &EVP_sha512},
    {"ES256", false, 32, &EVP_sha256},
    {"ES384", false, 48, &EVP_sha384},
    {"ES512", false, 66, &EVP_sha512},
}};

const Algorithm* find_algorithm(std::string_view name) {
  for (const Algorithm& algorithm : ALGORITHMS) {
    if (algorithm.name == name) {
      return &algorithm;
    }
  }
  return nullptr;
}

base::Error invalid_key(std::string_view why) {
  ERR_clear_error();
  return base::Error(std::string(why), base::ErrorKind::InvalidData);
}

// The builder refers to the pushed numbers and buffers until OSSL_PARAM_BLD_to_param runs, so
// callers keep them alive across this call.
base::Result<EvpPkeyPtr> key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return invalid_key("the key's numbers do not make a key");
  }
  return EvpPkeyPtr(key);
}

// Reads big-endian bytes. Empty input gives zero, which rsa() refuses; null means the allocation
// failed.
BigNumPtr big_number(base::ByteView bytes) {
  return BigNumPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

} // namespace

// Uses the table that verifies() uses, so the two agree on the names.
bool is_supported_jws_algorithm(std::string_view algorithm) {
  return find_algorithm(algorithm) != nullptr;
}

base::Result<JwsPublicKey> JwsPublicKey::rsa(base::ByteView modulus, base::ByteView exponent) {
  BigNumPtr n = big_number(modulus);
  BigNumPtr e = big_number(exponent);
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) {
    return invalid_key("an RSA key needs a modulus and an exponent");
  }
  // Counts from the highest set bit, so leading zeros add nothing: 256 bytes starting with 0x7f
  // make 2047 bits and are refused.
  if (static_cast<std::size_t>(BN_num_bits(n.get())) < MIN_RSA_BITS) {
    return invalid_key("the RSA key is shorter than 2048 bits");
  }
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return invalid_key("the key's numbers do not make a key");
  }
  auto key = key_from_params("RSA", builder.get());
  if (!key) {
    return std::move(key.error());
  }
  return JwsPublicKey(std::move(*key), KeyKind::Rsa);
}

base::Result<JwsPublicKey> JwsPublicKey::ec(std::string_view curve, base::ByteView x,
                                            base::ByteView y) {
  // Maps the JWK curve name to OpenSSL's group name, the coordinate size and the kind that
  // verifies() compares.
  struct Curve {
    std::string_view jwk_name;
    const char* group;
    std::size_t coordinate;
    KeyKind kind;
  };
  static constexpr std::array<Curve, 3> CURVES = {{
      {"P-256", "prime256v1", 32, KeyKind::P256},
      {"P-384", "secp384r1", 48, KeyKind::P384},
      {"P-521", "secp521r1", 66, KeyKind::P521},
  }};
  const Curve* found = nullptr;
  for (const Curve& c : CURVES) {
    if (c.jwk_name == curve) {
      found = &c;
    }
  }
  if (found == nullptr) {
    return invalid_key("the key is on a curve that is not supported");
  }
  // Coordinates are fixed width with leading zeros kept; a shortened one is refused, not padded.
  if (x.size() != found->coordinate || y.size() != found->coordinate) {
    return invalid_key("the key's coordinates do not have the curve's size");
  }
  // The uncompressed point: 0x04, x, y.
  base::Bytes point{0x04};
  // For P-256 this makes 1 + 32 + 32 = 65 bytes.
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, found->group, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return invalid_key("the key's numbers do not make a key");
  }
  auto key = key_from_params("EC", builder.get());
  if (!key) {
    return std::move(key.error());
  }
  // fromdata takes any octets; the point must lie on the curve.
  EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return invalid_key("the key's point is not on its curve");
  }
  return JwsPublicKey(std::move(*key), found->kind);
}

// Every refusal is a plain false, whether the name, key kind, length or signature is wrong.
bool JwsPublicKey::verifies(std::string_view algorithm, base::ByteView input,
                            base::ByteView signature) const {
  const Algorithm* found = find_algorithm(algorithm);
  if (found == nullptr) {
    return false;
  }
  base::Bytes der;
  if (found->rsa) {
    if (kind_ != KeyKind::Rsa) {
      return false;
    }
    // RSA signatures go to OpenSSL unchanged; its default RSA padding, PKCS #1 v1.5, is the one
    // the RS algorithms use.
    der.assign(signature.begin(), signature.end());
  } else {
    // The coordinate size identifies the curve, so ES256 with a P-384 key is refused.
    const KeyKind wanted = found->coordinate == 32   ? KeyKind::P256
                           : found->coordinate == 48 ? KeyKind::P384
                                                     : KeyKind::P521;
    // A JWS ECDSA signature is r then s at full width, 64 bytes for ES256 and 132 for ES512.
    // Checking the length first keeps the slices below in range.
    if (kind_ != wanted || signature.size() != 2 * found->coordinate) {
      return false;
    }
    // OpenSSL checks the DER form of the two numbers.
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BigNumPtr r = big_number(signature.first(found->coordinate));
    BigNumPtr s = big_number(signature.subspan(found->coordinate));
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are released after it; on
    // failure the smart pointers still free them.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    (void)r.release();
    (void)s.release();
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is ours to free.
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &out);
    if (len <= 0) {
      ERR_clear_error();
      return false;
    }
    der.assign(out, out + len);
    OPENSSL_free(out);
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify can also return a negative value for an error, so only exactly 1 counts as
  // good.
  const bool good =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, found->digest(), nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der.data(), der.size(), input.data(), input.size()) == 1;
  ERR_clear_error();
  return good;
}

} // namespace quorvel::crypto
