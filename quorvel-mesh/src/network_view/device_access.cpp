/*
 * Converts between a permission set and its text form. A set with none of the known permission
 * bits gives no text, and no text gives an empty set.
 */
#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <cstdint>
#include <string_view>

namespace quorvel::mesh {

std::optional<std::string> device_access_text(proto::Permissions access) {
  if ((access.bits & proto::ALL_PERMISSIONS.bits) == 0) {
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
      // Words are split at single separators, so "a, b" yields "a", an empty word and "b"; the
      // empty one is passed over, and a word that names no permission is dropped without an error.
      if (!word.empty() && word == proto::to_string(permission)) {
        set.insert(permission);
      }
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return set;
}

} // namespace quorvel::mesh
