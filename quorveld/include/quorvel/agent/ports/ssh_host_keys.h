#pragma once
// The public host keys of the machine's SSH server, which a peer's SSH programs use to
// recognise the machine behind a forwarded port.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t SSH_HOST_KEYS_LIMIT = 16;
inline constexpr std::uintmax_t SSH_HOST_KEY_FILE_LIMIT = 8192;

// The keys of the files `ssh_host_*_key.pub` of `folder`, in path order, as "type key", at
// most SSH_HOST_KEYS_LIMIT of them. Folders, symbolic links, files over
// SSH_HOST_KEY_FILE_LIMIT bytes and files that do not read or hold no single key are skipped;
// an unreadable folder gives none. Blocks.
std::vector<std::string> read_ssh_host_keys(const std::filesystem::path& folder);

} // namespace quorvel::agent
