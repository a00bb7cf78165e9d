#include "quorvel/mesh/control_client/control_refused.h"

namespace quorvel::mesh {

base::Error ControlRefused::to_error() const {
  // `with_reason` replaces the `ControlError` reason that the proto conversion attaches, so
  // that a refusal heard by this device is never taken for one that this device made.
  return error.to_error().with_reason(*this);
}

const proto::ControlError* control_refusal(const base::Error& error) {
  const ControlRefused* refused = error.reason<ControlRefused>();
  return refused ? &refused->error : nullptr;
}

std::optional<proto::ControlErrorCode> control_refusal_code(const base::Error& error) {
  if (const proto::ControlError* refused = control_refusal(error)) {
    return refused->code;
  }
  return std::nullopt;
}

} // namespace quorvel::mesh
