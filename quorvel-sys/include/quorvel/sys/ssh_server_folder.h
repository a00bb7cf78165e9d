#pragma once
// Where the machine's SSH server keeps its configuration and its public host keys
// (`ssh_host_*_key.pub`).

#include <filesystem>

namespace quorvel::sys {

std::filesystem::path ssh_server_folder();

} // namespace quorvel::sys
