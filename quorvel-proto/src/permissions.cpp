#include "quorvel/proto/permissions.h"

#include <cstdint>

namespace quorvel::proto {

std::string_view to_string(Permission permission) {
  switch (permission) {
  case Permission::Exec:
    return "exec";
  case Permission::Shell:
    return "shell";
  case Permission::Read:
    return "read";
  case Permission::Write:
    return "write";
  case Permission::Screen:
    return "screen";
  case Permission::Device:
    return "device";
  case Permission::Usb:
    return "usb";
  }
  return "unknown";
}

std::string permission_set_text(Permissions set) {
  const std::uint8_t bits = set.bits & ALL_PERMISSIONS.bits;
  if (bits == ALL_PERMISSIONS.bits) {
    return "all";
  }
  if (bits == 0) {
    return "none";
  }
  std::string text;
  for (std::uint32_t index = 0; index < variant_count(Permission{}); ++index) {
    const auto permission = static_cast<Permission>(index);
    if (set.contains(permission)) {
      if (!text.empty()) {
        text += ',';
      }
      text += to_string(permission);
    }
  }
  return text;
}

} // namespace quorvel::proto
