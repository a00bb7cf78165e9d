#pragma once
// The test release key, whose public half test builds carry as the built-in release key, and
// releases signed with it.

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/sha256.h"

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::testing {

// The secret half as `update new-key` prints it.
inline constexpr std::string_view TEST_RELEASE_SECRET =
    "cbce9882e242fa412824766d1ccfc74518a155bb5ba3c261a0c755ef18a5faa3";

const crypto::Ed25519SecretKey& test_release_key();

// An installer's bytes, different for each `seed`.
base::Bytes installer_bytes(std::uint8_t seed, std::size_t size);

// The release of `installer` for target and build, signed with the test key.
proto::SignedRelease signed_test_release(std::string_view target, std::uint64_t build,
                                         base::ByteView installer,
                                         std::string_view version = "0.5.0-beta");

// The stable signature of a release, as a promotion carries it.
proto::SignedRelease stable_signed(const proto::Release& release);

} // namespace quorvel::control::testing
