/*
 * Checks public keys that verify JWS signatures and are built from raw numbers, either an RSA
 * modulus and exponent or the coordinates of a curve point. RSA signatures are made with OpenSSL
 * directly and EC ones with P256Key. Each key must accept a real signature under its algorithm and
 * refuse wrong algorithm names, altered input and altered signatures. The last test offers numbers
 * that must not become keys at all.
 */
#include "quorvel/crypto/jws_key.h"

#include "quorvel/crypto/base64url.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/bytes.h"

#include <nlohmann/json.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvel::crypto {
namespace {

struct RsaSigner {
  EvpPkeyPtr key{EVP_RSA_gen(2048)};

  base::Bytes number(const char* name) const {
    // Null makes OpenSSL allocate the number, which `owned` then frees. The bytes come out
    // big-endian without leading zeros, so an exponent of 65537 gives 01 00 01.
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &value);
    BigNumPtr owned(value);
    base::Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
    return out;
  }

  base::Bytes sign(const EVP_MD* digest, std::string_view input) const {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    // No padding is set, so RSA's default applies, PKCS #1 v1.5, which is what the RS names in JWS
    // stand for.
    EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key.get());
    EVP_DigestSign(ctx.get(), nullptr, &size, base::as_bytes(input).data(), input.size());
    base::Bytes out(size);
    EVP_DigestSign(ctx.get(), out.data(), &size, base::as_bytes(input).data(), input.size());
    // The first call reports an upper bound and the second the real length.
    out.resize(size);
    return out;
  }
};

TEST(JwsPublicKey, RsaKeyVerifiesItsSignaturesUnderTheirAlgorithmOnly) {
  RsaSigner signer;
  auto key =
      JwsPublicKey::rsa(signer.number(OSSL_PKEY_PARAM_RSA_N), signer.number(OSSL_PKEY_PARAM_RSA_E));
  ASSERT_TRUE(key) << key.error().chain_text();
  const std::string input = "header.payload";
  const base::Bytes signature = signer.sign(EVP_sha256(), input);

  EXPECT_TRUE(key->verifies("RS256", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("RS384", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("ES256", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("none", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("RS256", base::as_bytes(std::string("header.payloae")), signature));
  base::Bytes flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(key->verifies("RS256", base::as_bytes(input), flipped));
  // The key is not tied to one digest: the name given picks it, and the signature has to match.
  EXPECT_TRUE(key->verifies("RS512", base::as_bytes(input), signer.sign(EVP_sha512(), input)));
}

TEST(JwsPublicKey, EcKeyVerifiesTheJwsOfItsPrivateKey) {
  auto signer = P256Key::generate();
  ASSERT_TRUE(signer);
  const nlohmann::json jwk = nlohmann::json::parse(signer->jwk());
  auto key = JwsPublicKey::ec("P-256", *decode_base64url(jwk["x"].get<std::string>()),
                              *decode_base64url(jwk["y"].get<std::string>()));
  ASSERT_TRUE(key) << key.error().chain_text();
  auto jws = signer->sign_jws(R"({"alg":"ES256"})", R"({"a":1})");
  ASSERT_TRUE(jws);
  const nlohmann::json parts = nlohmann::json::parse(*jws);
  // A JWS signs the two base64url texts joined by a dot, so they are used as they stand and not
  // decoded.
  const std::string input =
      parts["protected"].get<std::string>() + "." + parts["payload"].get<std::string>();
  const base::Bytes signature = *decode_base64url(parts["signature"].get<std::string>());

  EXPECT_TRUE(key->verifies("ES256", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("ES384", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("RS256", base::as_bytes(input), signature));
  EXPECT_FALSE(key->verifies("ES256", base::as_bytes(input + "x"), signature));
  // The two numbers must each have the curve's size.
  base::Bytes short_signature(signature.begin(), signature.end() - 1);
  // An ES256 signature is two 32-byte numbers, so 63 bytes cannot be split into them.
  EXPECT_FALSE(key->verifies("ES256", base::as_bytes(input), short_signature));
}

TEST(JwsPublicKey, RefusesKeysThatAreNoKeys) {
  RsaSigner signer;
  const base::Bytes e = signer.number(OSSL_PKEY_PARAM_RSA_E);
  EXPECT_FALSE(JwsPublicKey::rsa({}, e));
  // A 1024-bit modulus is too weak to trust.
  EXPECT_FALSE(JwsPublicKey::rsa(base::Bytes(128, 0xc5), e));
  const base::Bytes coordinate(32, 0x01);
  EXPECT_FALSE(JwsPublicKey::ec("P-256", coordinate, coordinate)); // not on the curve
  EXPECT_FALSE(JwsPublicKey::ec("secp256k1", coordinate, coordinate));
  // P-384 coordinates take 48 bytes, and these have 32.
  EXPECT_FALSE(JwsPublicKey::ec("P-384", coordinate, coordinate));
}

} // namespace
} // namespace quorvel::crypto
