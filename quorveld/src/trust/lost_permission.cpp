#include "quorvel/agent/trust/lost_permission.h"

#include <fmt/format.h>

namespace quorvel::agent {

std::string lost_permission_text(proto::Permission permission) {
  return fmt::format(fmt::runtime(LOST_PERMISSION), proto::to_string(permission));
}

} // namespace quorvel::agent
