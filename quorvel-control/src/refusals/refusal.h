#pragma once
// The refusals the control plane answers a device with, built on `base::refusal_text`: as a
// `base::Error` whose reason is the `proto::ControlError` (the control stream's answer), or
// as the `Refused` reply of a trust request.

#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>
#include <utility>

namespace quorvel::control {

// The refusal `code` with `text` filled from `args` (`base::refusal_text`), as the control
// stream answers it.
template <class... Args>
base::Error refusal(proto::ControlErrorCode code, std::string_view text, Args&&... args) {
  return proto::ControlError{code, base::refusal_text(text, std::forward<Args>(args)...)}
      .to_error();
}

// A failure of the store as the control stream answers it (`store_error_to_control_error`).
inline base::Error storage_error(const base::Error& error) {
  return store_error_to_control_error(error).to_error();
}

// Replies are made outside the coroutines: g++ 12 destroys the temporaries of a braced
// initialiser in a coroutine twice.
inline proto::TrustReply refused(proto::ControlError error) {
  return proto::TrustReply{proto::TrustReply::Refused{std::move(error)}};
}

// The trust request's refusal `code` with `text` filled from `args` (`base::refusal_text`).
template <class... Args>
proto::TrustReply refused(proto::ControlErrorCode code, std::string_view text, Args&&... args) {
  return refused(proto::ControlError{code, base::refusal_text(text, std::forward<Args>(args)...)});
}

// A failure of the store, answered as `store_error_to_control_error` maps it.
inline proto::TrustReply refused(const base::Error& error) {
  return refused(store_error_to_control_error(error));
}

} // namespace quorvel::control
