#pragma once
// Taking a network back with its recovery code. A person who is an admin of the network signs
// in on a device of their own, which proves the code: it signs `mesh::recovery_message` of its
// endpoint id with the recovery key that the newest version names. The control plane notes the
// proof in `recovering` and answers what the device needs to draft the next version; that
// device may then hand in one version that names it as the only admin's device.
//
//     rules   none: Unsigned; the newest version names no recovery key: Invalid
//             NO_RECOVERY_CODE_TEXT
//     token   one of the device's own `joins` tokens, right code or wrong, unless it proved
//             this very key already: Busy TOO_MANY_REQUESTS
//     who     a rules admin's device (trust_access.h): Forbidden SIGN_IN_AS_ADMIN_FIRST_TEXT
//     proof   a signature that verifies under the recovery key: else WrongCode
//             NOT_THE_RECOVERY_CODE_TEXT, logged as WRONG_RECOVERY_CODE
//     answer  the page after `number` as a signer gets it, with the directory; the last page
//             also holds the claims and, as the one waiting device, the device itself
//
// One job on the store's strand from the rules to the answer.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view NO_RECOVERY_CODE_TEXT = "this network has no recovery code";
inline constexpr std::string_view SIGN_IN_AS_ADMIN_FIRST_TEXT =
    "sign in on this device as somebody who is an admin of the network first";
inline constexpr std::string_view NOT_THE_RECOVERY_CODE_TEXT =
    "this is not the recovery code of this network";
// Info event of a proof that does not verify.
inline constexpr std::string_view WRONG_RECOVERY_CODE = "wrong recovery code";

// The parts of the running control plane that recovery requests use.
struct RecoverRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  Limits& limits;
};

// The answer to `row`'s Recover (see above); every refusal is a `proto::ControlError` as error
// reason, a store failure the storage error.
boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_recover(RecoverRequestParts parts, DeviceRow row, proto::TrustRequest::Recover request);

} // namespace quorvel::control
