#include "quorvel/crypto/hkdf.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace quorvel::crypto {
namespace {

using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

constexpr std::size_t MAX_OUTPUT_BYTES = 255 * 32;

// OpenSSL takes the octet strings as non-const pointers; it only reads them.
void* bytes_of(base::ByteView bytes) {
  return const_cast<std::uint8_t*>(bytes.data()); // NOLINT(*-const-cast)
}

} // namespace

base::Result<void> hkdf_sha256(base::ByteView secret, base::ByteView salt, base::ByteView info,
                               std::span<std::uint8_t> out) {
  if (out.size() > MAX_OUTPUT_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "HKDF-SHA256 gives at most {} bytes, not {}", MAX_OUTPUT_BYTES,
                                out.size());
  }
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes_of(secret), secret.size());
  // OpenSSL refuses an empty octet string; an absent salt or info is the same as an empty one.
  if (!salt.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes_of(salt), salt.size());
  }
  if (!info.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes_of(info), info.size());
  }
  params[count] = OSSL_PARAM_construct_end();
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return openssl_error().context("deriving a key with HKDF-SHA256");
  }
  return base::ok();
}

} // namespace quorvel::crypto
