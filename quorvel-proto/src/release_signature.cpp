#include "quorvel/proto/release_signature.h"

#include "quorvel/base/hex.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#ifndef QUORVEL_RELEASE_PUBLIC_KEY
#error "the build sets QUORVEL_RELEASE_PUBLIC_KEY"
#endif

namespace quorvel::proto {
namespace {

// The separators keep release signatures apart from every other signature of the key's
// holder; the terminating zero byte is part of each.
constexpr std::string_view RELEASE_PREFIX{"quorvel release 1\0", 18};
constexpr std::string_view CHANNEL_PREFIX{"quorvel release channel 1\0", 26};
static_assert(RELEASE_PREFIX.size() == 18 && CHANNEL_PREFIX.size() == 26);

void put_u64(base::Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void put_text(base::Bytes& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool signature_holds(const crypto::Ed25519PublicKey& key, base::ByteView message,
                     base::ByteView sig) {
  return sig.size() == crypto::ED25519_SIGNATURE_BYTES && key.verify(message, sig).has_value();
}

} // namespace

std::string_view update_channel_text(UpdateChannel channel) {
  return channel == UpdateChannel::Stable ? "stable" : "dev";
}

bool is_target_name(std::string_view text) {
  return !text.empty() && text.size() <= MAX_TARGET_NAME &&
         std::all_of(text.begin(), text.end(), is_target_char);
}

bool is_platform_target(std::string_view text) {
  return std::find(std::begin(PLATFORM_TARGETS), std::end(PLATFORM_TARGETS), text) !=
         std::end(PLATFORM_TARGETS);
}

bool release_is_well_formed(const Release& release) {
  return is_target_name(release.target) && !release.version.empty() &&
         release.version.size() <= MAX_RELEASE_VERSION &&
         std::all_of(release.version.begin(), release.version.end(), is_version_char) &&
         release.build != 0 && release.size >= 1 && release.size <= MAX_RELEASE_SIZE;
}

base::Bytes release_signing_bytes(const Release& release) {
  base::Bytes out(RELEASE_PREFIX.begin(), RELEASE_PREFIX.end());
  put_text(out, release.target);
  put_text(out, release.version);
  put_u64(out, release.build);
  put_u64(out, release.size);
  out.insert(out.end(), release.sha256.begin(), release.sha256.end());
  return out;
}

base::Bytes channel_signing_bytes(const Release& release, UpdateChannel channel) {
  base::Bytes out(CHANNEL_PREFIX.begin(), CHANNEL_PREFIX.end());
  put_text(out, update_channel_text(channel));
  const base::Bytes signed_part = release_signing_bytes(release);
  out.insert(out.end(), signed_part.begin(), signed_part.end());
  return out;
}

bool verify_signed_release(const crypto::Ed25519PublicKey& key,
                           const SignedRelease& signed_release) {
  return release_is_well_formed(signed_release.release) &&
         signature_holds(key, release_signing_bytes(signed_release.release), signed_release.sig);
}

bool verify_channel_release(const crypto::Ed25519PublicKey& key, const ChannelRelease& record) {
  if (!verify_signed_release(key, record.signed_release)) {
    return false;
  }
  if (record.channel == UpdateChannel::Dev && record.channel_sig.empty()) {
    return true;
  }
  return signature_holds(key, channel_signing_bytes(record.signed_release.release, record.channel),
                         record.channel_sig);
}

bool verify_stable_signature(const crypto::Ed25519PublicKey& key, const Release& release,
                             base::ByteView sig) {
  return release_is_well_formed(release) &&
         signature_holds(key, channel_signing_bytes(release, UpdateChannel::Stable), sig);
}

base::Result<SignedRelease> sign_release(const crypto::Ed25519SecretKey& key, Release release) {
  base::Result<crypto::Ed25519Signature> sig = key.sign(release_signing_bytes(release));
  if (!sig) {
    return std::move(sig.error());
  }
  return SignedRelease{std::move(release), std::vector<std::uint8_t>(sig->begin(), sig->end())};
}

base::Result<std::vector<std::uint8_t>> sign_channel_release(const crypto::Ed25519SecretKey& key,
                                                             const Release& release,
                                                             UpdateChannel channel) {
  base::Result<crypto::Ed25519Signature> sig = key.sign(channel_signing_bytes(release, channel));
  if (!sig) {
    return std::move(sig.error());
  }
  return std::vector<std::uint8_t>(sig->begin(), sig->end());
}

const crypto::Ed25519PublicKey& built_in_release_key() {
  static const crypto::Ed25519PublicKey key = [] {
    // The build checks that the setting is 64 hexadecimal digits; a point off the curve is
    // a broken build that could check no release at all.
    base::Result<base::Bytes> bytes = base::from_hex(QUORVEL_RELEASE_PUBLIC_KEY);
    if (!bytes) {
      std::abort();
    }
    base::Result<crypto::Ed25519PublicKey> parsed = crypto::Ed25519PublicKey::from_bytes(*bytes);
    if (!parsed) {
      std::abort();
    }
    return *parsed;
  }();
  return key;
}

} // namespace quorvel::proto
