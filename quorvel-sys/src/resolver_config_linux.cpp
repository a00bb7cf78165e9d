#include "quorvel/sys/resolver_config.h"

namespace quorvel::sys {

std::filesystem::path resolver_config_file() {
  return "/etc/resolv.conf";
}

} // namespace quorvel::sys
