/*
 * Derives keys with HKDF over SHA-256 or SHA-384 through OpenSSL's EVP_KDF interface, as one
 * combined call or as separate extract and expand steps. The public functions check the output
 * length first, then pass their inputs to one shared helper, which builds the parameter list and
 * runs OpenSSL. The size of the caller's output span is the length asked for. A length HKDF cannot
 * give comes back as InvalidInput, a failure inside OpenSSL as its own error.
 */
#include "quorvel/crypto/hkdf.h"

#include "quorvel/crypto/openssl_error.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string_view>

namespace quorvel::crypto {
namespace {

using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

// Fetched once: an implicit fetch on every derivation costs a lookup, and the transport derives
// keys for every connection and key update.
EVP_KDF* hkdf_algorithm() {
  // The static keeps whatever the first fetch returned, so after a failed fetch later calls also
  // get null, which derive turns into an error.
  static const KdfPtr fetched(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  return fetched.get();
}

// OpenSSL takes the octet strings as non-const pointers; it only reads them.
void* bytes_of(base::ByteView bytes) {
  return const_cast<std::uint8_t*>(bytes.data()); // NOLINT(*-const-cast)
}

std::string_view label_of(HkdfHash hash) {
  return hash == HkdfHash::Sha384 ? "HKDF-SHA384" : "HKDF-SHA256";
}

// One derivation in `mode` (both steps, or one of them).
base::Result<void> derive(int mode, HkdfHash hash, base::ByteView key, base::ByteView salt,
                          base::ByteView info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_algorithm();
  KdfCtxPtr ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr, &EVP_KDF_CTX_free);
  // OSSL_PARAM stores pointers, not copies, and takes non-const ones. These arrays and `mode` must
  // therefore live until EVP_KDF_derive returns.
  char sha256[] = "SHA256";
  char sha384[] = "SHA384";
  // Six slots cover mode, digest, key, salt, info and the end marker. Without salt and info only
  // four are filled, the marker in slot 3.
  std::array<OSSL_PARAM, 6> params{};
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                     hash == HkdfHash::Sha384 ? sha384 : sha256, 0);
  params[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes_of(key), key.size());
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
    return openssl_error().context("deriving a key with {}", label_of(hash));
  }
  return base::ok();
}

base::Result<void> check_expansion(HkdfHash hash, std::size_t length) {
  // The expand step numbers its blocks with a single byte starting at 1, so it stops after 255
  // hashes: 255 * 32 = 8160 bytes for SHA-256 and 255 * 48 = 12240 for SHA-384.
  const std::size_t most = 255 * hkdf_hash_bytes(hash);
  if (length > most) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "{} gives at most {} bytes, not {}",
                                label_of(hash), most, length);
  }
  return base::ok();
}

} // namespace

std::size_t hkdf_hash_bytes(HkdfHash hash) {
  return hash == HkdfHash::Sha384 ? 48 : 32;
}

base::Result<void> hkdf_sha256(base::ByteView secret, base::ByteView salt, base::ByteView info,
                               std::span<std::uint8_t> out) {
  if (auto checked = check_expansion(HkdfHash::Sha256, out.size()); !checked) {
    return checked;
  }
  return derive(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, HkdfHash::Sha256, secret, salt, info, out);
}

base::Result<void> hkdf_extract(HkdfHash hash, base::ByteView secret, base::ByteView salt,
                                std::span<std::uint8_t> out) {
  // The extract step gives exactly one hash output, so a shorter or longer buffer is refused.
  if (out.size() != hkdf_hash_bytes(hash)) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "{} extracts a key of {} bytes, not {}", label_of(hash),
                                hkdf_hash_bytes(hash), out.size());
  }
  return derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, hash, secret, salt, {}, out);
}

base::Result<void> hkdf_expand(HkdfHash hash, base::ByteView key, base::ByteView info,
                               std::span<std::uint8_t> out) {
  if (auto checked = check_expansion(hash, out.size()); !checked) {
    return checked;
  }
  // Expansion takes no salt; the empty view makes derive leave that parameter out.
  return derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, hash, key, {}, info, out);
}

} // namespace quorvel::crypto
