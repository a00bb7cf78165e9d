#pragma once
// A refusal that the control plane stated itself: an `Error` answer on the control protocol,
// a `Refused` answer on the signed-rules protocol. Callers tell it apart from failures whose
// outcome is not known (a lost connection, a missing answer): the control plane heard the
// request and said no, so nothing of it happened.

#include "quorvel/proto/control_error.h"

#include "quorvel/base/error.h"

#include <optional>

namespace quorvel::mesh {

struct ControlRefused {
  // As the control plane sent it.
  proto::ControlError error;

  // The general error: the message alone as its one layer (the code is not shown), the kind
  // that the code maps to (`proto::ControlError::to_error`), and this as its reason.
  base::Error to_error() const;

  friend bool operator==(const ControlRefused&, const ControlRefused&) = default;
};

// The control plane's refusal inside `error`, however many layers callers put around it;
// null when the failure is of another kind.
const proto::ControlError* control_refusal(const base::Error& error);

// The refusal's code, when `error` is one.
std::optional<proto::ControlErrorCode> control_refusal_code(const base::Error& error);

} // namespace quorvel::mesh
