#pragma once
// What makes a release record count: its fields' rules and the bytes that the release key
// signs. Every program that publishes, stores or installs releases checks them the same way.
//
//     release signature   "quorvel release 1" 0x00 (18 bytes)
//                         u64le len(target), target, u64le len(version), version,
//                         u64le build, u64le size, sha256 [32]
//     channel signature   "quorvel release channel 1" 0x00 (26 bytes)
//                         u64le len(channel text), "dev" | "stable",
//                         the release signature's bytes, their prefix included
//
// The release signature does not cover a channel, and a channel signature does not cover the
// release signature; both cover the release's fields. A dev release may carry no channel
// signature at all.

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::proto {

// The largest installer a release may describe: 400 MiB.
inline constexpr std::uint64_t MAX_RELEASE_SIZE = std::uint64_t{400} * 1024 * 1024;
inline constexpr std::size_t MAX_TARGET_NAME = 32;
inline constexpr std::size_t MAX_RELEASE_VERSION = 32;

// The targets that devices install, in the order they are listed and promoted.
inline constexpr std::string_view PLATFORM_TARGETS[] = {"windows-x86_64", "macos", "linux-x86_64"};
// The release notes, published like a target but never promoted.
inline constexpr std::string_view NOTES_TARGET = "notes";

// "dev" or "stable".
std::string_view update_channel_text(UpdateChannel channel);

// 1 to 32 characters of "a"-"z", "0"-"9", "-" and "_".
bool is_target_name(std::string_view text);
bool is_platform_target(std::string_view text);

// A target name, a version of 1 to 32 characters of letters, digits, "-" and ".", a build
// that is not 0 and a size from 1 byte to MAX_RELEASE_SIZE.
bool release_is_well_formed(const Release& release);

base::Bytes release_signing_bytes(const Release& release);
base::Bytes channel_signing_bytes(const Release& release, UpdateChannel channel);

// A well-formed release whose 64-byte `sig` the key made over its release signing bytes.
bool verify_signed_release(const crypto::Ed25519PublicKey& key,
                           const SignedRelease& signed_release);
// A valid signed release that is on its channel: a dev release without a channel signature,
// or a 64-byte channel signature by the key for the record's channel.
bool verify_channel_release(const crypto::Ed25519PublicKey& key, const ChannelRelease& record);
// A well-formed release with the key's 64-byte signature that puts it on the stable channel.
bool verify_stable_signature(const crypto::Ed25519PublicKey& key, const Release& release,
                             base::ByteView sig);

// The release with the key's release signature. Fails only when signing does.
base::Result<SignedRelease> sign_release(const crypto::Ed25519SecretKey& key, Release release);
// The key's signature that puts the release on `channel`.
base::Result<std::vector<std::uint8_t>> sign_channel_release(const crypto::Ed25519SecretKey& key,
                                                             const Release& release,
                                                             UpdateChannel channel);

// The public release key this build checks releases against (the CMake cache variable
// QUORVEL_RELEASE_PUBLIC_KEY; test builds carry the test key).
const crypto::Ed25519PublicKey& built_in_release_key();

} // namespace quorvel::proto
