#pragma once
// The name of the partial file that a transfer writes beside its destination until the file is
// whole: the agent's uploads and this device's downloads name it alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view PARTIAL_FILE_SUFFIX = ".qvpart";
// The longest name of a folder entry on the disks files are written to.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// The partial file's name for the destination's name inside its folder: the name with the
// partial suffix, or, when that is longer than MAX_FILE_NAME_BYTES, the name cut short (between
// characters) followed by "." and 16 hexadecimal digits of its BLAKE3 hash, and the suffix.
std::string partial_name_of(std::string_view name);

} // namespace quorvel::mesh
