/*
 * Pins the bytes of the messages for forwarded ports and for hosts behind a machine. The first
 * test puts four message types in one variant and visits each row with a shared check against its
 * hex; the second decodes indexes that lie past a type's last alternative and expects failure.
 */
#include "quorvel/proto/forward_messages.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace quorvel::proto {
namespace {
using testing::hex;

TEST(ForwardMessages, QuestionsAndAnswersHaveTheirBytes) {
  using Message = std::variant<PortQuestion, PortAnswer, BehindRequest, BehindAnswer>;
  struct Case {
    std::string_view name;
    Message message;
    std::string hex;
  };
  // 8080 is 63 * 128 + 16, so its varint is 90 (16 with the continuation bit set) and then 3f.
  // Strings carry their length first: nas is 03 6e 61 73.
  const Case cases[] = {
      {"a port is a varint", PortQuestion{8080}, "903f"},
      {"port open", PortAnswer{PortAnswer::Open{}}, "00"},
      {"port refused", PortAnswer{PortAnswer::Refused{"no"}}, "01 026e6f"},
      {"lookup", BehindRequest{BehindRequest::Lookup{"nas"}}, "00 036e6173"},
      {"connect", BehindRequest{BehindRequest::Connect{"nas", 22}}, "01 036e6173 16"},
      {"addresses", BehindAnswer{BehindAnswer::Addresses{{*base::IpAddress::parse("10.0.0.7")}}},
       "00 01 00 0a000007"},
      {"behind open", BehindAnswer{BehindAnswer::Open{}}, "01"},
      {"behind refused", BehindAnswer{BehindAnswer::Refused{"no"}}, "02 026e6f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::visit([&](const auto& message) { testing::expect_wire_form(message, c.hex); }, c.message);
  }
}

TEST(ForwardMessages, IndexesBeyondTheKnownOnesFail) {
  // Index 2 is a refusal behind a machine but nothing on a forwarded port.
  EXPECT_FALSE(decode<PortAnswer>(hex("02 026e6f")));
  EXPECT_TRUE(decode<BehindAnswer>(hex("02 026e6f")));
  EXPECT_FALSE(decode<BehindAnswer>(hex("03")));
  EXPECT_FALSE(decode<BehindRequest>(hex("02")));
}

} // namespace
} // namespace quorvel::proto
