#pragma once
// Bytes written as hexadecimal in a test's fixture.

#include "quorvel/base/bytes.h"

#include <string_view>

namespace quorvel::base::testing {

// The bytes of `text`: hexadecimal digits, with spaces between them where that reads better
// ("00 00 00 0e"). A text that is not hexadecimal fails the running test and gives no bytes.
Bytes hex_bytes(std::string_view text);

} // namespace quorvel::base::testing
