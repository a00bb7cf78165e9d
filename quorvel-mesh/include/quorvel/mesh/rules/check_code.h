#pragma once
// Check codes: the short text by which a person compares a device id or a digest with what
// another screen shows. A code is the first 80 bits of a 32-byte value, five bits a symbol,
// most significant first, in the alphabet below (no 0, 1, I or O), as four groups of four.

#include "quorvel/proto/signed_rules.h"

#include <string>
#include <string_view>

namespace quorvel::mesh {

// Shared with recovery codes.
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// "XXXX-XXXX-XXXX-XXXX".
std::string format_check_code(const proto::Bytes32& value);

} // namespace quorvel::mesh
