#pragma once
// The refusals the control plane answers on a device's stream, carried as a `base::Error` whose
// reason is the `proto::ControlError`.

#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::control {

// The refusal `code` `text`, as the control stream answers it.
inline base::Error refusal(proto::ControlErrorCode code, std::string_view text) {
  return proto::ControlError{code, std::string(text)}.to_error();
}

// A failure of the store as the control stream answers it (`store_error_to_control_error`).
inline base::Error storage_error(const base::Error& error) {
  return store_error_to_control_error(error).to_error();
}

} // namespace quorvel::control
