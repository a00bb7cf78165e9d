/*
 * Does the key, signature and certificate work of the ACME client with OpenSSL. The key type makes
 * or loads a key pair and publishes its public half as a JWK, whose exact text is also what the
 * thumbprint hashes. Signing covers the two encoded parts of a request and repacks OpenSSL's DER
 * result into the fixed-width form of a JWS. The signing request and the placeholder certificate
 * get their DNS name from one shared helper, and both are signed last, once the signed fields are
 * in place.
 */
#include "acme_crypto.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>

namespace quorvel::relay::acme {
namespace {

// Bytes in one coordinate of a P-256 point, and in each half of a raw ES256 signature: 256 bits.
constexpr std::size_t P256_COORDINATE = 32;

std::string bio_text(BIO* bio) {
  // The BIO lends its own buffer, which has no terminating NUL, so the text is copied by length
  // and outlives the BIO.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Once pushed, the extension belongs to the stack and is freed with it. On failure nothing is
// pushed, and the caller still has its stack to free.
base::Result<void> add_alt_name(X509_EXTENSIONS* extensions, const std::string& domain) {
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + domain).c_str());
  if (extension == nullptr) {
    return crypto::openssl_error(base::ErrorKind::InvalidInput)
        .context("naming {} in a certificate", domain);
  }
  sk_X509_EXTENSION_push(extensions, extension);
  return base::ok();
}

} // namespace

std::string base64(base::ByteView bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 32 bytes need 4 * 11 + 1 = 45, and the resize below cuts that to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string base64url(base::ByteView bytes) {
  std::string out = base64(bytes);
  // A 32-byte digest has one '=' to drop, leaving 43 characters; a 64-byte signature has two,
  // leaving 86.
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

base::Result<EcKey> EcKey::generate() {
  crypto::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return crypto::openssl_error().context("making a P-256 key");
  }
  return EcKey(std::move(key));
}

base::Result<EcKey> EcKey::from_pem(std::string_view pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    // OpenSSL queues errors per thread, so entries left by the failed read could turn up in a
    // later, unrelated report.
    ERR_clear_error();
    return base::Error("no P-256 private key in it", base::ErrorKind::InvalidData);
  }
  return EcKey(std::move(key));
}

std::string EcKey::private_pem() const {
  // The null cipher below writes the key unencrypted, so the text needs protecting wherever it is
  // kept.
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string EcKey::jwk() const {
  // 65 bytes, just enough for an uncompressed point.
  std::array<std::uint8_t, 1 + 2 * P256_COORDINATE> point{};
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                  &len);
  // Uncompressed point: 0x04, X, Y.
  base::ByteView x(point.data() + 1, P256_COORDINATE);
  base::ByteView y(point.data() + 1 + P256_COORDINATE, P256_COORDINATE);
  // thumbprint() hashes this very text, so a space or a reordered member would change the
  // thumbprint. The doubled braces are fmt's escape for single ones.
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", base64url(x),
                     base64url(y));
}

std::string EcKey::thumbprint() const {
  std::string text = jwk();
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base64url(digest);
}

base::Result<std::string> EcKey::sign_jws(std::string_view protected_header,
                                          std::string_view payload) const {
  std::string protected64 = base64url(base::as_bytes(protected_header));
  std::string payload64 = base64url(base::as_bytes(payload));
  // An empty payload still leaves the dot, so the signed text is then the encoded header followed
  // by ".".
  std::string input = protected64 + "." + payload64;

  crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // The first EVP_DigestSign call has no output buffer and only asks for the largest signature
  // size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return crypto::openssl_error().context("signing an ACME request");
  }
  base::Bytes der(der_len);
  // This call sets der_len to the real length, which can be below the size asked for, so the
  // parsing below goes by der_len and not der.size().
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return crypto::openssl_error().context("signing an ACME request");
  }
  // JWS wants the two numbers side by side, each padded to the curve's size.
  const unsigned char* at = der.data();
  // d2i moves the pointer it is given past what it read, hence the separate variable.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der_len));
  if (sig == nullptr) {
    return crypto::openssl_error().context("reading an ECDSA signature");
  }
  std::array<std::uint8_t, 2 * P256_COORDINATE> raw{};
  // Padding goes in front: a number of 31 bytes gets one leading zero, so the second half still
  // starts at byte 32. Both numbers belong to `sig`, which is freed only after they are copied.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), P256_COORDINATE);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + P256_COORDINATE, P256_COORDINATE);
  ECDSA_SIG_free(sig);
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", protected64,
                     payload64, base64url(raw));
}

base::Result<base::Bytes> certificate_request(const EcKey& key, const std::string& domain) {
  std::unique_ptr<X509_REQ, crypto::OpensslDeleter<X509_REQ, X509_REQ_free>> request(
      X509_REQ_new());
  // This points into the request, so adding the entry changes the request itself.
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  X509_EXTENSIONS* extensions = sk_X509_EXTENSION_new_null();
  auto named = add_alt_name(extensions, domain);
  if (named) {
    X509_REQ_add_extensions(request.get(), extensions);
  }
  // The request holds its own encoding of the extensions, so the stack is freed here on success
  // and failure alike, before the early return.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!named) {
    return named.error();
  }
  // X509_REQ_sign returns the signature's length, so success is any positive number and not just
  // 1.
  if (X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    return crypto::openssl_error().context("signing the certificate request");
  }
  // The first call only measures. The second writes and advances its pointer, so it gets a copy of
  // der.data().
  int len = i2d_X509_REQ(request.get(), nullptr);
  base::Bytes der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_X509_REQ(request.get(), &out);
  return der;
}

base::Result<std::string> placeholder_certificate(const EcKey& key, const std::string& domain) {
  crypto::X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1, 0);
  // Issuer equals subject because the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509_EXTENSIONS* extensions = sk_X509_EXTENSION_new_null();
  auto named = add_alt_name(extensions, domain);
  if (named) {
    // X509_add_ext stores a copy, at the end for -1, so freeing the stack afterwards leaves the
    // certificate intact.
    X509_add_ext(cert.get(), sk_X509_EXTENSION_value(extensions, 0), -1);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!named) {
    return named.error();
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return crypto::openssl_error().context("signing the placeholder certificate");
  }
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return bio_text(bio.get());
}

} // namespace quorvel::relay::acme
