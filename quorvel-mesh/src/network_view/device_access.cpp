#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/mesh/rules/rule_text.h"

namespace quorvel::mesh {

std::optional<std::string> device_access_text(proto::Permissions access) {
  if ((access.bits & proto::ALL_PERMISSIONS.bits) == 0) {
    return std::nullopt;
  }
  return format_allowed_list(access);
}

} // namespace quorvel::mesh
