/*
 * Seals and opens packets with AES-GCM or ChaCha20-Poly1305, and makes the five-byte masks for
 * header protection. `AeadKey::make` settles one of three paths for the life of a key: the vector
 * AES-256-GCM form where the CPU runs it, the provider's own GCM functions, or plain EVP; `seal`
 * and `open` test for them in that same order. Fetched ciphers and provider functions sit in one
 * shared set built on first use, while each key owns its context. That context, or a pending key
 * expansion, changes as the key is used, so calls on one key must not overlap.
 */
#include "quorvel/crypto/aead.h"

#include "quorvel/crypto/aes_gcm.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/ascii_text.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

namespace quorvel::crypto {
namespace detail {

// AES-GCM's functions in the provider that implements the fetched cipher, called without
// EVP in between: there, each packet's nonce costs a query of the IV length by name and
// the tag another lookup of parameters, together a good part of sealing 1400 bytes. The
// provider and its functions are the ones EVP would call.
struct ProviderGcm {
  // Comes from the provider itself rather than its function table, and is what `newctx` wants as
  // its argument; `complete` does not look at it.
  void* provider_ctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
  OSSL_FUNC_cipher_cipher_fn* cipher = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;

  // The sealing and opening code calls these pointers without testing them, so a table with even
  // one gap has to be turned down as a whole.
  bool complete() const {
    return newctx != nullptr && freectx != nullptr && encrypt_init != nullptr &&
           decrypt_init != nullptr && cipher != nullptr && get_ctx_params != nullptr &&
           set_ctx_params != nullptr;
  }
};

} // namespace detail

namespace {

using detail::ProviderGcm;

// Whether `name` is one of the colon-separated `names`, in any case.
bool names_contain(std::string_view names, std::string_view name) {
  // Each turn cuts one name off the front. For "A:BC" the first `end` is 1, giving "A" and
  // removing two characters; then no colon is left, `end` is 2, "BC" is compared and the view
  // becomes empty. Both `min` calls keep the last name, which has no colon after it, inside the
  // view. An empty list contains nothing.
  while (!names.empty()) {
    std::size_t end = std::min(names.find(':'), names.size());
    std::string_view candidate = names.substr(0, end);
    if (base::ascii_equal_ignoring_case(candidate, name)) {
      return true;
    }
    names.remove_prefix(std::min(end + 1, names.size()));
  }
  return false;
}

// The provider's functions for `cipher`, or nothing when it lacks one of them.
std::optional<ProviderGcm> find_provider_gcm(const EVP_CIPHER* cipher) {
  const OSSL_PROVIDER* provider = cipher == nullptr ? nullptr : EVP_CIPHER_get0_provider(cipher);
  const char* name = cipher == nullptr ? nullptr : EVP_CIPHER_get0_name(cipher);
  if (provider == nullptr || name == nullptr) {
    return std::nullopt;
  }
  // The query wants somewhere to write this flag; the table is used only within this function, so
  // its value makes no difference.
  int no_cache = 0;
  const OSSL_ALGORITHM* found = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_cache);
  std::optional<ProviderGcm> result;
  // The provider's table ends with an entry whose names are null, and one entry may list several
  // aliases for the same cipher.
  for (const OSSL_ALGORITHM* a = found; a != nullptr && a->algorithm_names != nullptr; ++a) {
    if (!names_contain(a->algorithm_names, name)) {
      continue;
    }
    ProviderGcm gcm;
    gcm.provider_ctx = OSSL_PROVIDER_get0_provider_ctx(provider);
    // A function id of 0 ends the dispatch table. Entries may come in any order, and those not
    // needed here are passed over.
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) {
      switch (f->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX:
        gcm.newctx = OSSL_FUNC_cipher_newctx(f);
        break;
      case OSSL_FUNC_CIPHER_FREECTX:
        gcm.freectx = OSSL_FUNC_cipher_freectx(f);
        break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        gcm.encrypt_init = OSSL_FUNC_cipher_encrypt_init(f);
        break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT:
        gcm.decrypt_init = OSSL_FUNC_cipher_decrypt_init(f);
        break;
      case OSSL_FUNC_CIPHER_CIPHER:
        gcm.cipher = OSSL_FUNC_cipher_cipher(f);
        break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
        gcm.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(f);
        break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
        gcm.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(f);
        break;
      default:
        break;
      }
    }
    if (gcm.complete()) {
      result = gcm;
    }
    // Only the first entry bearing the name counts: if it lacks a function, the result stays empty
    // and the key goes through EVP instead.
    break;
  }
  // Every successful query is paired with an unquery, which is why the loop leaves by `break` and
  // not by returning. The function pointers have been copied out by then.
  if (found != nullptr) {
    OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, found);
  }
  return result;
}

// Fetched once: an implicit fetch on every key set-up costs a lookup per packet key.
struct Algorithms {
  // A fetch that fails leaves a null pointer here, which shows up later as a null key from
  // `AeadKey::make`. Nothing frees these ciphers, so the provider functions found through them
  // stay usable as long as keys exist.
  EVP_CIPHER* aes_128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* chacha20_poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER* aes_128_ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* aes_256_ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  EVP_CIPHER* chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  // Members are initialized in the order they are declared, so these two must stay below the
  // ciphers they look up. A null cipher gives an empty optional.
  std::optional<ProviderGcm> aes_128_gcm_direct = find_provider_gcm(aes_128_gcm);
  std::optional<ProviderGcm> aes_256_gcm_direct = find_provider_gcm(aes_256_gcm);
};

// The set is built by the first caller; C++ makes other threads wait for that to finish, and
// afterwards it is only read.
const Algorithms& algorithms() {
  static const Algorithms fetched;
  return fetched;
}

// Null when the cipher could not be fetched or the value is none of the listed ones;
// `AeadKey::make` checks for it.
const EVP_CIPHER* aead_cipher(AeadAlgorithm algorithm) {
  const Algorithms& a = algorithms();
  switch (algorithm) {
  case AeadAlgorithm::Aes128Gcm:
    return a.aes_128_gcm;
  case AeadAlgorithm::Aes256Gcm:
    return a.aes_256_gcm;
  case AeadAlgorithm::ChaCha20Poly1305:
    return a.chacha20_poly1305;
  }
  return nullptr;
}

// Header protection runs the bare cipher over a sample, without authentication: one ECB block for
// AES, the raw key stream for ChaCha20. The AES key size follows that of the AEAD.
const EVP_CIPHER* header_protection_cipher(AeadAlgorithm algorithm) {
  const Algorithms& a = algorithms();
  switch (algorithm) {
  case AeadAlgorithm::Aes128Gcm:
    return a.aes_128_ecb;
  case AeadAlgorithm::Aes256Gcm:
    return a.aes_256_ecb;
  case AeadAlgorithm::ChaCha20Poly1305:
    return a.chacha20;
  }
  return nullptr;
}

// Ciphers are told apart by pointer, so `aead` must be one that `aead_cipher` returned, not a
// second fetch of the same algorithm. ChaCha20-Poly1305 matches neither and gives null, which
// sends it to EVP.
const ProviderGcm* direct_gcm(const EVP_CIPHER* aead) {
  const Algorithms& a = algorithms();
  const std::optional<ProviderGcm>* gcm = aead == a.aes_128_gcm   ? &a.aes_128_gcm_direct
                                          : aead == a.aes_256_gcm ? &a.aes_256_gcm_direct
                                                                  : nullptr;
  return gcm != nullptr && gcm->has_value() ? &**gcm : nullptr;
}

// The provider's cipher function takes associated data without an output, the bytes with
// one, and no input as the final step; so empty pieces are left out.
bool direct_gcm_seal(const ProviderGcm& f, void* ctx, base::ByteView nonce, base::ByteView aad,
                     base::ByteView plaintext, std::uint8_t* out) {
  std::size_t done = 0;
  // The parameter points straight at the place after the ciphertext, so reading the tag writes it
  // there without a copy. `out` therefore needs room for the plaintext and AEAD_TAG_BYTES more.
  std::array<OSSL_PARAM, 2> tag{OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                                  out + plaintext.size(),
                                                                  AEAD_TAG_BYTES),
                                OSSL_PARAM_construct_end()};
  // A null key of length 0 keeps the key schedule set by `make` and changes only the nonce. The
  // order is fixed by GCM: associated data before plaintext, and the tag only after the final
  // step. The first failure ends the chain.
  return f.encrypt_init(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) == 1 &&
         (aad.empty() || f.cipher(ctx, nullptr, &done, aad.size(), aad.data(), aad.size()) == 1) &&
         (plaintext.empty() ||
          f.cipher(ctx, out, &done, plaintext.size(), plaintext.data(), plaintext.size()) == 1) &&
         f.cipher(ctx, nullptr, &done, 0, nullptr, 0) == 1 &&
         f.get_ctx_params(ctx, tag.data()) == 1;
}

// `length` is the ciphertext's size without its tag, and the caller has already checked that a
// whole tag is there. Decryption writes to `out` before the tag is compared, so those bytes count
// only if the result is true.
bool direct_gcm_open(const ProviderGcm& f, void* ctx, base::ByteView nonce, base::ByteView aad,
                     base::ByteView ciphertext, std::size_t length, std::uint8_t* out) {
  std::size_t done = 0;
  // A copy of the tag: `out` may alias the ciphertext.
  std::array<std::uint8_t, AEAD_TAG_BYTES> expected{};
  std::memcpy(expected.data(), ciphertext.data() + length, expected.size());
  std::array<OSSL_PARAM, 2> tag{OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                                  expected.data(), expected.size()),
                                OSSL_PARAM_construct_end()};
  // The expected tag has to be in the context before the final step, because that step does the
  // comparison and fails on a mismatch.
  return f.decrypt_init(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) == 1 &&
         (aad.empty() || f.cipher(ctx, nullptr, &done, aad.size(), aad.data(), aad.size()) == 1) &&
         (length == 0 || f.cipher(ctx, out, &done, length, ciphertext.data(), length) == 1) &&
         f.set_ctx_params(ctx, tag.data()) == 1 &&
         f.cipher(ctx, nullptr, &done, 0, nullptr, 0) == 1;
}

} // namespace

// Returns null on any failure. What was set up so far hangs off `out`, so the destructor releases
// it on each early return.
std::unique_ptr<AeadKey> AeadKey::make(AeadAlgorithm algorithm, base::ByteView key,
                                       AeadDirection direction) {
  std::unique_ptr<AeadKey> out(new AeadKey);
  // A key of another size skips this path and is left to the cipher set-up below. `direction`
  // plays no part here, since the vector form both seals and opens with one expansion.
  if (algorithm == AeadAlgorithm::Aes256Gcm && key.size() == AES256_KEY_BYTES &&
      VectorAes256Gcm::runs_here()) {
    // Only the raw key is stored for now: `vector` expands it at the first seal or open, so a key
    // that is never used costs no expansion.
    std::copy(key.begin(), key.end(), out->unexpanded_.begin());
    out->expansion_due_ = true;
    return out;
  }
  const EVP_CIPHER* cipher = aead_cipher(algorithm);
  if (cipher == nullptr) {
    return nullptr;
  }
  if (const ProviderGcm* gcm = direct_gcm(cipher); gcm != nullptr) {
    // Stored before the context is created, because the destructor needs both fields to free it
    // should the init below fail.
    out->gcm_ = gcm;
    out->gcm_ctx_ = gcm->newctx(gcm->provider_ctx);
    if (out->gcm_ctx_ == nullptr) {
      return nullptr;
    }
    // The key goes in once, without a nonce; each packet then supplies the nonce alone.
    auto* init = direction == AeadDirection::Seal ? gcm->encrypt_init : gcm->decrypt_init;
    if (init(out->gcm_ctx_, key.data(), key.size(), nullptr, 0, nullptr) != 1) {
      return nullptr;
    }
    return out;
  }
  int enc = direction == AeadDirection::Seal ? 1 : 0;
  out->evp_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ctx = out->evp_;
  // The cipher must be chosen before its nonce length can be set, and the key follows in a second
  // call. EVP is given no key length here, so `key` must hold as many bytes as the cipher reads.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, AEAD_NONCE_BYTES, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) != 1) {
    return nullptr;
  }
  return out;
}

// The provider wipes the key schedule as it frees its context; so does EVP.
AeadKey::~AeadKey() {
  // Still holds the raw key if nothing was ever sealed or opened. The other fields may be null,
  // depending on the path `make` took, and freeing a null EVP context does nothing.
  secure_zero(unexpanded_);
  if (gcm_ != nullptr && gcm_ctx_ != nullptr) {
    gcm_->freectx(gcm_ctx_);
  }
  EVP_CIPHER_CTX_free(evp_);
}

// The vector form of this key, expanded on the first call; null for keys on the provider or EVP
// path, which tells `seal` and `open` to go on to those.
VectorAes256Gcm* AeadKey::vector() {
  if (expansion_due_) {
    vector_ = VectorAes256Gcm::make(Aes256Key(unexpanded_));
    // The expanded form now stands in for the raw key, so the copy is wiped at once and not kept
    // until destruction.
    secure_zero(unexpanded_);
    expansion_due_ = false;
  }
  return vector_.get();
}

// Writes the ciphertext and then the tag: with 100 bytes of plaintext the tag starts at `out +
// 100`. On false, what `out` holds must not be sent.
bool AeadKey::seal(base::ByteView nonce, base::ByteView aad, base::ByteView plaintext,
                   std::uint8_t* out) {
  if (VectorAes256Gcm* vector = this->vector(); vector != nullptr) {
    // The nonce arrives as a view of any length, so its size is checked before a `GcmNonce` is
    // made from it.
    if (nonce.size() != GCM_NONCE_BYTES) {
      return false;
    }
    vector->seal(GcmNonce(nonce.data(), nonce.size()), aad, plaintext, out);
    return true;
  }
  if (gcm_ != nullptr) {
    return direct_gcm_seal(*gcm_, gcm_ctx_, nonce, aad, plaintext, out);
  }
  EVP_CIPHER_CTX* ctx = evp_;
  int len = 0;
  // Only the nonce changes per packet; the null cipher and key keep what `make` set. The nonce's
  // length is not passed, so it must be AEAD_NONCE_BYTES long.
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) ==
             1 &&
         EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_BYTES, out + plaintext.size()) ==
             1;
}

bool AeadKey::open(base::ByteView nonce, base::ByteView aad, base::ByteView ciphertext,
                   std::uint8_t* out) {
  // Without this the unsigned subtraction below would wrap to a huge length. A ciphertext of
  // exactly AEAD_TAG_BYTES is valid: `length` is 0 and only the associated data is authenticated.
  if (ciphertext.size() < AEAD_TAG_BYTES) {
    return false;
  }
  std::size_t length = ciphertext.size() - AEAD_TAG_BYTES;
  if (VectorAes256Gcm* vector = this->vector(); vector != nullptr) {
    return nonce.size() == GCM_NONCE_BYTES &&
           vector->open(GcmNonce(nonce.data(), nonce.size()), aad, ciphertext, out);
  }
  if (gcm_ != nullptr) {
    return direct_gcm_open(*gcm_, gcm_ctx_, nonce, aad, ciphertext, length, out);
  }
  EVP_CIPHER_CTX* ctx = evp_;
  // The tag is set first: `out` may alias the ciphertext and is written only up to `length`.
  int len = 0;
  // `EVP_DecryptFinal_ex` is the step that compares the tag, so the output means nothing until the
  // whole chain has succeeded.
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_BYTES,
                             const_cast<std::uint8_t*>(ciphertext.data() + length)) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(length)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
}

std::unique_ptr<HeaderProtectionKey> HeaderProtectionKey::make(AeadAlgorithm algorithm,
                                                               base::ByteView key) {
  if (algorithm == AeadAlgorithm::Aes256Gcm && key.size() == AES256_KEY_BYTES) {
    // Null where the CPU lacks the instructions; the key then falls through to EVP's AES-256-ECB,
    // which gives the same mask.
    if (auto block = Aes256Block::make(Aes256Key(key.data(), AES256_KEY_BYTES))) {
      std::unique_ptr<HeaderProtectionKey> out(new HeaderProtectionKey(algorithm, nullptr));
      out->block_ = std::move(block);
      return out;
    }
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Takes ownership of `ctx` before it is checked, so the failing return frees it as well.
  std::unique_ptr<HeaderProtectionKey> out(new HeaderProtectionKey(algorithm, ctx));
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, header_protection_cipher(algorithm), nullptr,
                                           key.data(), nullptr) != 1) {
    return nullptr;
  }
  // A sample is exactly one 16-byte block, so there is nothing to pad.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return out;
}

HeaderProtectionKey::HeaderProtectionKey(AeadAlgorithm algorithm, EVP_CIPHER_CTX* ctx)
    : algorithm_(algorithm), ctx_(ctx) {}

HeaderProtectionKey::~HeaderProtectionKey() {
  EVP_CIPHER_CTX_free(ctx_);
}

// Reads 16 bytes from `sample` and writes 5 to `mask`. For AES the mask is the start of the
// encrypted sample; for ChaCha20 it is key stream, obtained by encrypting five zero bytes.
bool HeaderProtectionKey::mask(const std::uint8_t* sample, std::uint8_t* mask) {
  static constexpr std::array<std::uint8_t, 5> ZEROS{};
  std::array<std::uint8_t, 16> block{};
  int len = 0;
  if (block_) {
    block_->encrypt(sample, block.data());
  } else if (algorithm_ == AeadAlgorithm::ChaCha20Poly1305) {
    // RFC 9001, section 5.4.4: the sample is counter (4 bytes, little-endian) and nonce;
    // OpenSSL's 16-byte ChaCha20 IV is exactly that.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, sample) != 1 ||
        EVP_EncryptUpdate(ctx_, block.data(), &len, ZEROS.data(), ZEROS.size()) != 1) {
      return false;
    }
  } else if (EVP_EncryptUpdate(ctx_, block.data(), &len, sample, 16) != 1) {
    return false;
  }
  std::memcpy(mask, block.data(), 5);
  return true;
}

} // namespace quorvel::crypto
