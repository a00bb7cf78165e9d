/*
 * Holds a P-256 private key that is generated or read from PEM, and exports it as PEM, DER or JWK.
 * Its signing method builds a flattened JWS with ES256 signatures, and the thumbprint hashes
 * exactly the text that the JWK export returns.
 */
#include "quorvel/crypto/p256_key.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <array>

namespace quorvel::crypto {
namespace {

constexpr std::size_t P256_COORDINATE = 32;

// The BIO keeps ownership of its buffer, so the text is copied out while the BIO is alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

} // namespace

base::Result<P256Key> P256Key::generate() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return openssl_error().context("making a P-256 key");
  }
  return P256Key(std::move(key));
}

base::Result<P256Key> P256Key::from_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    // A failed parse leaves entries in the thread's error queue, which the next openssl_error()
    // would otherwise report as its own.
    ERR_clear_error();
    return base::Error("no P-256 private key in it", base::ErrorKind::InvalidData);
  }
  return P256Key(std::move(key));
}

std::string P256Key::private_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the PEM holds the private key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

base::Bytes P256Key::public_key_der() const {
  const int length = i2d_PUBKEY(key_.get(), nullptr);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  base::Bytes der(static_cast<std::size_t>(length));
  // i2d_PUBKEY moves the pointer it is given past the bytes it writes, so it gets a copy of the
  // start address.
  unsigned char* out = der.data();
  i2d_PUBKEY(key_.get(), &out);
  return der;
}

std::string P256Key::jwk() const {
  std::array<std::uint8_t, 1 + 2 * P256_COORDINATE> point{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                  &len);
  // Uncompressed point: 0x04, X, Y.
  base::ByteView x(point.data() + 1, P256_COORDINATE);
  base::ByteView y(point.data() + 1 + P256_COORDINATE, P256_COORDINATE);
  // A JWK thumbprint is defined over the required members in alphabetical order without spaces, so
  // changing this text changes jwk_thumbprint() too.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", base64url(x),
                     base64url(y));
}

std::string P256Key::jwk_thumbprint() const {
  std::string text = jwk();
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base64url(digest);
}

base::Result<std::string> P256Key::sign_jws(std::string_view protected_header,
                                            std::string_view payload) const {
  std::string protected64 = base64url(base::as_bytes(protected_header));
  std::string payload64 = base64url(base::as_bytes(payload));
  std::string input = protected64 + "." + payload64;

  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // This first call, with no output buffer, only asks for the largest signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return openssl_error().context("signing an ACME request");
  }
  base::Bytes der(der_len);
  // Sets der_len to the real length, which can be shorter than the buffer because DER integers
  // vary in size; the parser below relies on it.
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return openssl_error().context("signing an ACME request");
  }
  // JWS wants the two numbers side by side, each padded to the curve's size.
  const unsigned char* at = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der_len));
  if (sig == nullptr) {
    return openssl_error().context("reading an ECDSA signature");
  }
  std::array<std::uint8_t, 2 * P256_COORDINATE> raw{};
  // Pads on the left with zeros: a 31-byte r becomes 00 and its 31 bytes, so s starts at byte 32
  // regardless. Both numbers still belong to sig, which is therefore freed only after the copies.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), P256_COORDINATE);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + P256_COORDINATE, P256_COORDINATE);
  ECDSA_SIG_free(sig);
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", protected64,
                     payload64, base64url(raw));
}

} // namespace quorvel::crypto
