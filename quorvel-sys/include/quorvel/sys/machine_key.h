#pragma once
// The machine key: 32 bytes that stay on this machine and seal the secrets its programs keep
// at rest, so that a copied database or state file alone gives none of them away.
//
// It lives in a file readable by its owner alone (0600) in a folder of the program's state that
// only the owner may enter (0700). The key is made once and never replaced: replacing it would
// leave every secret sealed under the old one unreadable.

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::size_t MACHINE_KEY_BYTES = 32;
inline constexpr std::string_view MACHINE_KEY_FILE = "machine.key";

using MachineKeySpan = std::span<std::uint8_t, MACHINE_KEY_BYTES>;
using FreshMachineKey = std::span<const std::uint8_t, MACHINE_KEY_BYTES>;

// Reads the key of `folder` into `key`. When the folder holds none yet, `fresh` (random bytes
// from the caller) becomes the key first; when another process makes one at the same moment,
// the one that reached the disk first is read by both. Fails with InvalidData when the file is
// not a key, in context "reading the machine key <path>".
base::Result<void> read_machine_key(const std::filesystem::path& folder, FreshMachineKey fresh,
                                    MachineKeySpan key);

} // namespace quorvel::sys
