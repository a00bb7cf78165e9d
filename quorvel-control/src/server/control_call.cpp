#include "quorvel/control/server/control_call.h"

#include "quorvel/control/store/store_error.h"

namespace quorvel::control {

proto::ControlReply control_answer(const base::Result<proto::ControlReply>& result) {
  if (result) {
    return *result;
  }
  return proto::ControlReply{
      proto::ControlReply::Error{store_error_to_control_error(result.error())}};
}

} // namespace quorvel::control
