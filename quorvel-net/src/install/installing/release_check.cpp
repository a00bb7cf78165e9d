/*
 * Judges a signed release in three steps, signature first, then target, then build number, and
 * gives each failure its own error kind.
 */
#include "quorvel/net/install/installing/release_check.h"

#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/sys/install_folders.h"

namespace quorvel::net {

base::Result<void> check_release(const proto::SignedRelease& release,
                                 const crypto::Ed25519PublicKey& key, std::uint64_t own_build) {
  if (!proto::verify_signed_release(key, release)) {
    return base::Error(std::string(NOT_SIGNED), base::ErrorKind::PermissionDenied);
  }
  if (release.release.target != sys::INSTALL_TARGET) {
    return base::Error(std::string(FOR_ANOTHER_SYSTEM), base::ErrorKind::InvalidInput);
  }
  // An equal build is refused as well: with own_build 120, build 120 fails and 121 passes.
  if (release.release.build <= own_build) {
    return base::Error(std::string(proto::HELPER_ALREADY_NEWER), base::ErrorKind::AlreadyExists);
  }
  return {};
}

} // namespace quorvel::net
