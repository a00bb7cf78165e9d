#pragma once
// PEM text of DER objects: one block is "-----BEGIN <label>-----", the base64 of the DER in
// lines of 64 characters, and "-----END <label>-----", each line ended by a line feed.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {

inline constexpr std::string_view PEM_CERTIFICATE = "CERTIFICATE";
inline constexpr std::string_view PEM_CERTIFICATE_REQUEST = "CERTIFICATE REQUEST";

// The PEM block of `der` under `label`.
std::string pem_block(std::string_view label, base::ByteView der);

// The DER of every block of `text` labelled `label`, in text order; blocks with other labels
// are skipped. Fails with kind InvalidData when a block is broken (its base64, or an end line
// missing).
base::Result<std::vector<base::Bytes>> read_pem_blocks(std::string_view text,
                                                       std::string_view label);

} // namespace quorvel::crypto
