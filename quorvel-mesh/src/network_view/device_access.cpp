#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <cstdint>

namespace quorvel::mesh {
namespace {

// Only the seven permissions count of a rule's allow set.
constexpr std::uint8_t PERMISSION_BITS = 0x7f;

} // namespace

proto::Permissions access_between(std::span<const proto::Rule> rules, const proto::Device& from,
                                  const proto::Device& to) {
  proto::Permissions set;
  for (const proto::Rule& rule : rules) {
    if (principal_matches(rule.spec.from, from) && principal_matches(rule.spec.to, to)) {
      set.bits |= rule.spec.allow.bits & PERMISSION_BITS;
    }
  }
  return set;
}

std::optional<std::string> device_access_text(proto::Permissions access) {
  if ((access.bits & PERMISSION_BITS) == 0) {
    return std::nullopt;
  }
  return format_allowed_list(access);
}

} // namespace quorvel::mesh
