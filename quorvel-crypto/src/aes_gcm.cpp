/*
 * Gives AES-256-GCM in two shapes, plus the single AES block. The free functions seal or open one
 * message through EVP with a fresh context per call and report failures as errors. The classes
 * expand a key once, keep the result until they wipe it on destruction, and hand the work to the
 * 256-bit or 512-bit vector routines. Their `make` functions are the gate: they return null where
 * the CPU lacks the instructions, so an existing object can run without checking again.
 */
#include "quorvel/crypto/aes_gcm.h"

#include "aes_gcm_vaes.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/secret.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace quorvel::crypto {
namespace {

using CipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, OpensslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Lengths go to OpenSSL as int; longer messages are refused before any of them is touched.
constexpr std::size_t MAX_MESSAGE_BYTES = static_cast<std::size_t>(INT_MAX) - GCM_TAG_BYTES;

// Leaves the context ready for the message itself. Null means some step failed, with the reason
// still in OpenSSL's error queue for the caller to collect. Callers check the length of
// `associated` first, so the cast to int holds.
CipherCtxPtr gcm_context(Aes256Key key, GcmNonce nonce, base::ByteView associated, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int ignored = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_BYTES, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1 ||
      (!associated.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &ignored, associated.data(),
                                               static_cast<int>(associated.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

} // namespace

base::Result<base::Bytes> aes256_gcm_seal(Aes256Key key, GcmNonce nonce, base::ByteView associated,
                                          base::ByteView plain) {
  if (plain.size() > MAX_MESSAGE_BYTES || associated.size() > MAX_MESSAGE_BYTES) {
    return base::Error("the message is too long to seal", base::ErrorKind::InvalidInput);
  }
  const CipherCtxPtr ctx = gcm_context(key, nonce, associated, true);
  if (!ctx) {
    return openssl_error().context("setting up AES-256-GCM");
  }
  // Ciphertext is as long as the plaintext, with the tag right behind it: 10 bytes of plaintext
  // put the tag at offset 10.
  base::Bytes sealed(plain.size() + GCM_TAG_BYTES);
  int written = 0;
  int final_written = 0;
  // GCM adds no padding, so the two counts must sum to the plaintext's size; anything else is
  // treated as a failure. The tag exists only after the final step.
  if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES,
                          sealed.data() + plain.size()) != 1) {
    return openssl_error().context("sealing with AES-256-GCM");
  }
  return sealed;
}

// If the lengths are refused or the set-up fails, `plain` keeps its old contents; after any later
// failure it is empty. `sealed` and `associated` must not view `plain`, which is wiped before they
// are fully read.
base::Result<void> aes256_gcm_open(Aes256Key key, GcmNonce nonce, base::ByteView associated,
                                   base::ByteView sealed, base::Bytes& plain) {
  if (sealed.size() < GCM_TAG_BYTES || sealed.size() > MAX_MESSAGE_BYTES + GCM_TAG_BYTES ||
      associated.size() > MAX_MESSAGE_BYTES) {
    return base::Error("the sealed message is cut short or too long", base::ErrorKind::InvalidData);
  }
  const std::size_t length = sealed.size() - GCM_TAG_BYTES;
  const CipherCtxPtr ctx = gcm_context(key, nonce, associated, false);
  if (!ctx) {
    return openssl_error().context("setting up AES-256-GCM");
  }
  // Wiped before resizing, because growing the buffer may move it and release the old memory with
  // its contents.
  secure_zero(plain);
  plain.resize(length);
  // The control call takes a pointer to non-const bytes, so the tag is copied out of the view.
  base::Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end());
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed.data(),
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, tag.data()) != 1) {
    // `clear` alone only resets the size, so whatever was decrypted is zeroed first.
    secure_zero(plain);
    plain.clear();
    return openssl_error().context("opening with AES-256-GCM");
  }
  // A mismatched tag is an answer about the data, not a fault in OpenSSL. The error queue is
  // emptied so that a later, unrelated failure does not report this one, and the unverified
  // plaintext is wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) {
    ERR_clear_error();
    secure_zero(plain);
    plain.clear();
    return base::Error("the sealed message does not open with this key",
                       base::ErrorKind::InvalidData);
  }
  return base::ok();
}

namespace {

// __builtin_cpu_supports also checks that the operating system saves the wide registers.
bool cpu_has_vector_gcm(GcmVectorWidth width) {
#if defined(__x86_64__)
  // Asked once and remembered. The 512-bit form needs everything the 256-bit one does: a CPU with
  // VAES and AVX2 but no avx512bw gets true for 256 and false for 512.
  static const bool has_256 =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("vaes") != 0 &&
      __builtin_cpu_supports("vpclmulqdq") != 0 && __builtin_cpu_supports("aes") != 0 &&
      __builtin_cpu_supports("pclmul") != 0;
  static const bool has_512 = has_256 && __builtin_cpu_supports("avx512f") != 0 &&
                              __builtin_cpu_supports("avx512bw") != 0 &&
                              __builtin_cpu_supports("avx512vl") != 0;
  return width == GcmVectorWidth::Bits512 ? has_512 : has_256;
#else
  (void)width;
  return false;
#endif
}

} // namespace

// Asks for the narrower width, since any CPU that runs the wider form runs this one too.
bool VectorAes256Gcm::runs_here() {
  return cpu_has_vector_gcm(GcmVectorWidth::Bits256);
}

// Picks the widest form the CPU runs. With neither available it asks for 256 bits, and the
// overload below returns null.
std::unique_ptr<VectorAes256Gcm> VectorAes256Gcm::make(Aes256Key key) {
  return make(key, cpu_has_vector_gcm(GcmVectorWidth::Bits512) ? GcmVectorWidth::Bits512
                                                               : GcmVectorWidth::Bits256);
}

std::unique_ptr<VectorAes256Gcm> VectorAes256Gcm::make(Aes256Key key, GcmVectorWidth width) {
  if (!cpu_has_vector_gcm(width)) {
    return nullptr;
  }
  // `vaes_gcm_prepare` gets a bare pointer and fills the whole table of powers, so a member of
  // another size would be overrun or left partly unset.
  static_assert(sizeof(h_powers_) == detail::VAES_GCM_POWER_BYTES);
  std::unique_ptr<VectorAes256Gcm> made(new VectorAes256Gcm(width));
  detail::vaes_gcm_prepare(key, made->round_keys_.data(), made->h_powers_.data());
  return made;
}

std::unique_ptr<Aes256Block> Aes256Block::make(Aes256Key key) {
  // Its rounds are built with the vector form's instructions, so it runs where that does.
  if (!cpu_has_vector_gcm(GcmVectorWidth::Bits256)) {
    return nullptr;
  }
  std::unique_ptr<Aes256Block> made(new Aes256Block());
  // Needs only the round keys, 15 of 16 bytes each for AES-256; there are no hash powers because
  // nothing is authenticated.
  detail::aes256_expand_key(key, made->round_keys_.data());
  return made;
}

Aes256Block::~Aes256Block() {
  secure_zero(round_keys_);
}

// Encrypts one 16-byte block with no chaining or counter, as header protection needs.
void Aes256Block::encrypt(const std::uint8_t* in, std::uint8_t* out) const {
  detail::aes256_encrypt_block(round_keys_.data(), in, out);
}

VectorAes256Gcm::~VectorAes256Gcm() {
  secure_zero(round_keys_);
  // The powers come from the zero block encrypted under the key and are enough to compute GHASH,
  // so they are as secret as the round keys.
  secure_zero(h_powers_);
}

// `out` needs room for the plaintext and GCM_TAG_BYTES more. `width_` was checked against the CPU
// in `make`, so it only selects the routine here.
void VectorAes256Gcm::seal(GcmNonce nonce, base::ByteView associated, base::ByteView plain,
                           std::uint8_t* out) const {
  if (width_ == GcmVectorWidth::Bits512) {
    detail::vaes512_gcm_seal(round_keys_.data(), h_powers_.data(), nonce, associated, plain, out);
  } else {
    detail::vaes256_gcm_seal(round_keys_.data(), h_powers_.data(), nonce, associated, plain, out);
  }
}

bool VectorAes256Gcm::open(GcmNonce nonce, base::ByteView associated, base::ByteView sealed,
                           std::uint8_t* out) const {
  // Keeps the subtraction of the tag's size from wrapping when fewer bytes than a tag arrive.
  if (sealed.size() < GCM_TAG_BYTES) {
    return false;
  }
  const bool opened = width_ == GcmVectorWidth::Bits512
                          ? detail::vaes512_gcm_open(round_keys_.data(), h_powers_.data(), nonce,
                                                     associated, sealed, out)
                          : detail::vaes256_gcm_open(round_keys_.data(), h_powers_.data(), nonce,
                                                     associated, sealed, out);
  if (!opened) {
    // Decryption runs in the same pass as the hash, so `out` is already written when the tag turns
    // out wrong. When opening in place this erases the ciphertext too, so the same buffer cannot
    // be tried again with another key.
    secure_zero(std::span(out, sealed.size() - GCM_TAG_BYTES));
    return false;
  }
  return true;
}

} // namespace quorvel::crypto
