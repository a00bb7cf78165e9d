#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::mesh {
namespace {

proto::Bytes32 value_starting(std::string_view hex, std::uint8_t rest) {
  proto::Bytes32 value;
  value.fill(rest);
  const base::Bytes head = base::from_hex(hex).value();
  std::ranges::copy(head, value.begin());
  return value;
}

TEST(CheckCode, ShowsTheFirstEightyBitsFiveAtATime) {
  struct Case {
    std::string_view head;
    std::string_view code;
  };
  const Case cases[] = {
      {"00000000000000000000", "AAAA-AAAA-AAAA-AAAA"},
      {"ffffffffffffffffffff", "9999-9999-9999-9999"},
      // The five-bit values 0 to 15 in order.
      {"00443214c74254b635cf", "ABCD-EFGH-JKLM-NPQR"},
      // One bit at the very end of the eighty.
      {"00000000000000000001", "AAAA-AAAA-AAAA-AAAB"},
  };
  for (const Case& c : cases) {
    // Whatever follows the tenth byte never shows.
    for (std::uint8_t rest : {0x00, 0x5a, 0xff}) {
      EXPECT_EQ(format_check_code(value_starting(c.head, rest)), c.code) << c.head;
    }
  }
}

} // namespace
} // namespace quorvel::mesh
