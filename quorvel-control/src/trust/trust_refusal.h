#pragma once
// The refusals that the trust requests answer.

#include "quorvel/control/server/device_checks.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/error.h"

#include <string>
#include <utility>

namespace quorvel::control {

// Replies are made outside the coroutines: g++ 12 destroys the temporaries of a braced
// initialiser in a coroutine twice.
inline proto::TrustReply refused(proto::ControlError error) {
  return proto::TrustReply{proto::TrustReply::Refused{std::move(error)}};
}

inline proto::TrustReply refused(proto::ControlErrorCode code, std::string message) {
  return refused(proto::ControlError{code, std::move(message)});
}

// A failure of the store, answered as `store_error_to_control_error` maps it.
inline proto::TrustReply refused(const base::Error& error) {
  return refused(store_error_to_control_error(error));
}

} // namespace quorvel::control
