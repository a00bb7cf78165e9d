#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <cstdint>
#include <string_view>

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

proto::Permissions device_access_set(const std::optional<std::string>& text) {
  proto::Permissions set;
  if (!text) {
    return set;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(", \t");
    const std::string_view word = rest.substr(0, end);
    for (std::uint32_t index = 0; index < proto::variant_count(proto::Permission{}); ++index) {
      const auto permission = static_cast<proto::Permission>(index);
      if (!word.empty() && word == proto::to_string(permission)) {
        set.insert(permission);
      }
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return set;
}

} // namespace quorvel::mesh
