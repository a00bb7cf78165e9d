#include "quorvel/proto/permissions.h"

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

} // namespace quorvel::proto
