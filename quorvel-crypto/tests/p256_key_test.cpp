/*
 * Exercises P-256 keys and the certificates made with them, using OpenSSL and a JSON parser as the
 * second opinion. Signatures, key coordinates and certificate requests are decoded here and
 * checked against the key that produced them, while PEM output is read back through the library's
 * own parsers. Each test generates a fresh key, so the checks rest on sizes, round trips and
 * verification, not on fixed values.
 */
#include "quorvel/crypto/p256_key.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/certificate_request.h"

#include "quorvel/base/bytes.h"

#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvel::crypto {
namespace {

base::Bytes from_base64url(std::string text) {
  for (char& c : text) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // EVP_DecodeBlock takes only whole groups of four characters, and base64url text arrives without
  // its padding.
  while (text.size() % 4 != 0) {
    text.push_back('=');
  }
  base::Bytes out(text.size());
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  // The decoder counts padding as zero bytes, so they are cut off again: 86 characters gain two
  // '=', decode to 66 bytes and leave the 64 of a signature.
  out.resize(static_cast<std::size_t>(len) - std::count(text.begin(), text.end(), '='));
  return out;
}

TEST(P256Key, SignsJwsThatItsPublicKeyVerifies) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  auto jws = key->sign_jws(R"({"alg":"ES256"})", R"({"a":1})");
  ASSERT_TRUE(jws);
  auto parsed = nlohmann::json::parse(*jws);
  std::string protected64 = parsed["protected"], payload64 = parsed["payload"];
  EXPECT_EQ(base::as_text(from_base64url(payload64)), R"({"a":1})");
  base::Bytes signature = from_base64url(parsed["signature"]);
  ASSERT_EQ(signature.size(), 64u);

  // ES256 writes r and s side by side; OpenSSL checks the DER form.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The set0 call hands both numbers to sig, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                 BN_bin2bn(signature.data() + 32, 32, nullptr));
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, hence the OPENSSL_free at the end.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  // A JWS signature covers the two encoded texts joined by a dot, not the decoded JSON.
  std::string input = protected64 + "." + payload64;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->native_handle()),
            1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  OPENSSL_free(der);
}

TEST(P256Key, JwkIsCanonicalAndSurvivesPem) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  auto jwk = nlohmann::json::parse(key->jwk());
  EXPECT_EQ(jwk.dump(), key->jwk()) << "members in lexical order, no white space";
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_EQ(from_base64url(jwk["x"]).size(), 32u);
  // A 32-byte SHA-256 digest takes 43 base64url characters without padding.
  EXPECT_EQ(key->jwk_thumbprint().size(), 43u);

  auto again = P256Key::from_pem(key->private_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwk_thumbprint(), key->jwk_thumbprint());
  EXPECT_FALSE(P256Key::from_pem("no key here"));
}

TEST(CertificateRequest, NamesTheDomainAndIsSignedByTheKey) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  auto der = certificate_request(*key, "relay.test");
  ASSERT_TRUE(der);
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets a copy.
  const unsigned char* at = der->data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &at, static_cast<long>(der->size()));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_REQ_verify(request, key->native_handle()), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  EXPECT_EQ(sk_X509_EXTENSION_num(extensions), 1);
  // The stack was built for the caller, so its elements and the stack itself are freed here, apart
  // from the request.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
}

TEST(CertificateRequest, StandInCertificateExpiresWhenAsked) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  auto pem = self_signed_certificate(*key, "relay.test", std::chrono::hours(24));
  ASSERT_TRUE(pem);
  // The same certificate twice makes a chain of two blocks with one shared expiry.
  auto expires = pem_chain_not_after(*pem + *pem);
  ASSERT_TRUE(expires);
  auto left = *expires - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(23));
  EXPECT_LE(left, std::chrono::hours(24));
  EXPECT_FALSE(pem_chain_not_after("not a certificate"));
}

} // namespace
} // namespace quorvel::crypto
