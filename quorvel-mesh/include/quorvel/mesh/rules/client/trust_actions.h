#pragma once
// The actions of the "Who decides" section on a network's signed rules: writing a new recovery
// code into the rules, making the recovery code post-quantum, and taking the network back with
// the recovery code when its admins' devices are lost.
//
//     NewRecoveryCode, PostQuantumCode   a signed change that sets the next version's recovery
//                                        (the code's recovery key and post-quantum fingerprint,
//                                        or none); when the outcome is not known, the rules are
//                                        brought current to see which code is in force. The
//                                        fingerprint lives in the rules' post-quantum part, which
//                                        a network has once its control plane seals: until then
//                                        PostQuantumCode refuses before anything is handed in
//     TurnOnSigning                      the network's first signed version, with its first
//                                        recovery code (signed_rules_on.h)
//     TakeBack                           the old code proves itself and fetches the newest rules;
//                                        the next version makes this device the one admin's
//                                        device, records the new code, and is signed with the old
//                                        code's key; at most MAX_SIGNED_CHANGE_ATTEMPTS times
//
// Every exchange with the control plane is bounded by TRUST_ACTION_LIMIT.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds TRUST_ACTION_LIMIT{20};

inline constexpr std::string_view NOT_CERTAIN_WHICH_CODE =
    "it is not certain which recovery code works now, so keep the old one and the new one, and "
    "try again";
inline constexpr std::string_view NOTHING_TO_CHANGE = "there is nothing to change";
inline constexpr std::string_view CONTROL_KEEPS_NO_PQ_SIGNATURES =
    "the control plane of this network does not keep post-quantum signatures yet: it needs an "
    "update";

struct TrustAction {
  // The code whose values the rules are to hold from now on; none: the rules hold no code.
  struct NewRecoveryCode {
    std::optional<std::string> code;
  };
  // Carried out as `NewRecoveryCode`, where the rules can hold the code's post-quantum
  // fingerprint.
  struct PostQuantumCode {
    std::optional<std::string> code;
  };
  // The network's first recovery code.
  struct TurnOnSigning {
    std::string code;
  };
  // The code that the person typed, and the one that is to replace it.
  struct TakeBack {
    std::string old_code;
    std::string new_code;
  };

  std::variant<NewRecoveryCode, PostQuantumCode, TurnOnSigning, TakeBack> value;
};

// The recovery that a code stands for: its recovery key and the key digest of its
// post-quantum key. Refuses with `RECOVERY_CODE_REFUSAL` a text that is no recovery code.
base::Result<DraftRecovery> recovery_of_code(std::string_view code);

// Carries `action` out for `asker`'s network (see above). `asker.key` must be set. Fails with
// `RECOVERY_CODE_REFUSAL` for a text that is no recovery code (before anything is sent),
// `CONTROL_KEEPS_NO_PQ_SIGNATURES` for `PostQuantumCode` in rules without a post-quantum part
// whose control plane does not seal,
// `RULES_NOT_SIGNED` for a network whose rules are not signed, `ControlRefused` when the control
// plane refused the version (the old code stays in force), `NOT_CERTAIN_WHICH_CODE` around the
// hand-in's failure when writing a code failed otherwise and catching up failed too,
// the failures of `turn_on_signed_rules` for `TurnOnSigning`, `NOTHING_TO_CHANGE` for a take-back
// that changes nothing, `RULES_NOT_KEPT`, `OTHERS_KEEP_CHANGING_RULES`, and the failures of the
// steps used (among them those of `recover_with_code`, `take_back_in_draft` and the signed change).
boost::asio::awaitable<base::Result<void>> apply_trust_action(TrustAction action, RulesAsker asker);

} // namespace quorvel::mesh
