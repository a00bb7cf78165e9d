/*
 * Gives the fixed folder of the system-wide SSH server configuration.
 */
#include "quorvel/sys/ssh_server_folder.h"

namespace quorvel::sys {

std::filesystem::path ssh_server_folder() {
  return "/etc/ssh";
}

} // namespace quorvel::sys
