#pragma once
// Whether the update helper installs a signed release: the release key signed it, it is this
// system's package, and its build is newer than this program's.

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view NOT_SIGNED = "the update is not signed by Quorvel";
inline constexpr std::string_view FOR_ANOTHER_SYSTEM = "the update is for another system";

// Fails with NOT_SIGNED, FOR_ANOTHER_SYSTEM or proto::HELPER_ALREADY_NEWER (build not greater
// than `own_build`), checked in that order.
base::Result<void> check_release(const proto::SignedRelease& release,
                                 const crypto::Ed25519PublicKey& key, std::uint64_t own_build);

} // namespace quorvel::net
