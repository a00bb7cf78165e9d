#pragma once
// Taking a network back with its recovery code, first half: this device proves the code to
// the control plane and fetches the newest rules with that proof.
//
//     Recover after n, proof      ---->    n: the newest kept version less one, so that the
//                                 <----    newest comes again; pages as for `Versions`
//     store the versions; then the newest header must name the code's key, and the last page
//     must list this device as waiting (the control plane lists it once it is an admin's)
//
// The proof is the recovery key's Ed25519 signature of `recovery_message` of this device. The
// versions are stored before the code is compared, so that a wrong code still brings the
// newest rules. Making this device an admin's device in the next version is the caller's.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/waiting_device.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::mesh {

// "{}" is the control plane's newest version.
inline constexpr std::string_view CONTROL_RULES_TOO_OLD =
    "the control plane only has version {} of the rules, which is too old";
inline constexpr std::string_view RULES_NOT_KEPT = "the rules were not kept";
inline constexpr std::string_view NOT_THE_RECOVERY_CODE =
    "this is not the recovery code of this network";
inline constexpr std::string_view SIGN_IN_FIRST = "sign in on this device first";

// What the second half of a recovery drafts from.
struct RecoveredRules {
  // The kept rules after the fetch; never null.
  std::shared_ptr<const Known> rules;
  // This device as the fetched rules list it among the waiting devices.
  proto::Waiting own;
};

// Proves `recovery` (the key of the typed code, `recovery_key_from_code`) to the control plane
// and fetches and stores the newest rules, each question bounded by `limit`. Fails with
// `RULES_NOT_SIGNED` (kind NotFound) when the control plane keeps no signed rules,
// `CONTROL_RULES_TOO_OLD` when it is behind the version asked from, `TOO_MANY_VERSIONS`,
// `ControlRefused` for a refusal (a wrong code among them), `UNEXPECTED_ANSWER`, the store's
// refusals, `RULES_NOT_KEPT`, `NOT_THE_RECOVERY_CODE` (kind PermissionDenied) when the newest
// version names no or another recovery key, `SIGN_IN_FIRST` (kind PermissionDenied) when this
// device is not among the waiting ones, and the failures of the questions. `recovery` is used
// before the call returns.
boost::asio::awaitable<base::Result<RecoveredRules>>
recover_with_code(RulesAsker asker, const crypto::Ed25519SecretKey& recovery,
                  base::Clock::duration limit);

} // namespace quorvel::mesh
