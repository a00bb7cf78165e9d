#include "quorvel/sys/install_folders.h"

namespace quorvel::sys {

std::vector<std::filesystem::path> installed_program_folders() {
  return {"/usr/bin", "/opt/quorvel"};
}

} // namespace quorvel::sys
