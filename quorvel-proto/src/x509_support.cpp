#include "x509_support.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quorvel::proto::detail {

std::expected<crypto::X509Ptr, CertificateParse> parse_one_certificate(base::ByteView der) {
  const unsigned char* cursor = der.data();
  crypto::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) {
    // Nothing the caller can act on beyond "not a certificate"; stale entries would only
    // confuse a later OpenSSL error.
    ERR_clear_error();
    return std::unexpected(CertificateParse::NotACertificate);
  }
  if (cursor != der.data() + der.size()) {
    return std::unexpected(CertificateParse::TrailingBytes);
  }
  return cert;
}

base::ByteView asn1_bytes(const ASN1_STRING* string) {
  if (!string || ASN1_STRING_length(string) <= 0) {
    return {};
  }
  return {ASN1_STRING_get0_data(string), static_cast<std::size_t>(ASN1_STRING_length(string))};
}

std::optional<base::ByteView> der_content(base::ByteView element) {
  if (element.size() < 2) {
    return std::nullopt;
  }
  std::size_t header = 2;
  std::size_t length = element[1];
  if (length & 0x80) {
    const std::size_t length_bytes = length & 0x7f;
    if (length_bytes == 0 || length_bytes > sizeof(std::size_t) ||
        element.size() < 2 + length_bytes) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      length = (length << 8) | element[2 + i];
    }
    header += length_bytes;
  }
  if (element.size() - header != length) {
    return std::nullopt;
  }
  return element.subspan(header);
}

base::Result<std::array<std::uint8_t, SHA1_BYTES>> sha1(base::ByteView data) {
  std::array<std::uint8_t, SHA1_BYTES> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    return crypto::openssl_error().context("computing SHA-1");
  }
  return digest;
}

} // namespace quorvel::proto::detail
