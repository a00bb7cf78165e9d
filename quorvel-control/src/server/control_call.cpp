#include "quorvel/control/server/control_call.h"

#include "quorvel/control/store/store_error.h"

#include <utility>

namespace quorvel::control {

proto::ControlReply control_answer(base::Result<proto::ControlReply> result) {
  if (result) {
    return std::move(*result);
  }
  return proto::ControlReply{
      proto::ControlReply::Error{store_error_to_control_error(result.error())}};
}

} // namespace quorvel::control
