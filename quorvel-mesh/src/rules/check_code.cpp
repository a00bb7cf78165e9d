/*
 * Renders the first 80 bits of a 32-byte value as 16 symbols in dash-separated groups of four, 19
 * characters in all.
 */
#include "quorvel/mesh/rules/check_code.h"

namespace quorvel::mesh {

std::string format_check_code(const proto::Bytes32& value) {
  constexpr std::size_t SYMBOLS = 16;
  std::string code;
  code.reserve(SYMBOLS + 3);
  for (std::size_t i = 0; i < SYMBOLS; ++i) {
    if (i > 0 && i % 4 == 0) {
      code.push_back('-');
    }
    // Five bits starting at bit 5i, read across the byte boundary.
    const std::size_t bit = 5 * i;
    const unsigned pair = (static_cast<unsigned>(value[bit / 8]) << 8) |
                          (bit / 8 + 1 < value.size() ? value[bit / 8 + 1] : 0u);
    // For i = 3, bit is 15 and the shift is 11 - 7 = 4, which leaves the last bit of byte 1
    // followed by the top four bits of byte 2.
    const unsigned symbol = (pair >> (11 - bit % 8)) & 0x1f;
    code.push_back(CODE_ALPHABET[symbol]);
  }
  return code;
}

} // namespace quorvel::mesh
