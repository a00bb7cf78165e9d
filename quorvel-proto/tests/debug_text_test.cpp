// The rendering of wire values in failures: every kind of field the codec knows, and the
// bounds that keep a large answer from making a large text.

#include "quorvel/proto/debug_text.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {
// Outside the unnamed namespace: the codec finds `variant_count` by lookup only.
namespace debug_text_test {
enum class Colour { Red, Green };
// The argument is never read; its type alone selects this overload through argument-dependent
// lookup. The number must follow the count of enumerators above.
constexpr std::uint32_t variant_count(Colour) {
  return 2;
}
// An alternative without fields, which is rendered as its bare name, without braces.
struct Empty {};
} // namespace debug_text_test

namespace {

using debug_text_test::Colour;
using debug_text_test::Empty;

// The declaration order is both the order in the rendered text and the order of the positional
// initialiser in the test, so a field moved or added here changes both.
struct Sample {
  bool on = false;
  std::int32_t delta = 0;
  std::string text;
  base::Bytes bytes;
  std::array<std::uint8_t, 2> pair{};
  std::optional<std::uint64_t> absent;
  std::optional<std::uint64_t> present;
  std::vector<std::string> list;
  std::map<std::string, std::uint8_t> table;
  Colour colour = Colour::Red;
  std::variant<Empty, std::uint16_t> choice;
};

TEST(DebugText, ShowsEveryKindOfFieldInOrder) {
  // The string holds a quote, a newline and a control character, which are escaped in three
  // different ways. A uint8_t inside a byte container shows as hex, while the one in the map shows
  // as the number 2. The enumerator shows as its type and index, Colour(1).
  const Sample sample{true, -3,         "a \"b\"\n\x01", {0xab, 0x01},  {0, 0xff}, std::nullopt,
                      7,    {"x", "y"}, {{"k", 2}},      Colour::Green, Empty{}};
  EXPECT_EQ(debug_text(sample), "Sample { true, -3, \"a \\\"b\\\"\\n\\u{1}\", ab01, 00ff, None, "
                                "Some(7), [\"x\", \"y\"], {\"k\": 2}, Colour(1), Empty }");
}

TEST(DebugText, NamesTheVariantOfAnAnswer) {
  // The variant inside the reply is passed, not the reply, so the text starts with the name of the
  // alternative held.
  const ControlReply reply{ControlReply::JoinKey{"qvk-1", 5, std::nullopt}};
  EXPECT_EQ(debug_text(reply.value), "JoinKey { \"qvk-1\", Some(5), None }");
  EXPECT_EQ(debug_text(ControlReply{ControlReply::Devices{}}.value), "Devices { [] }");
}

TEST(DebugText, LongBytesAndListsShowTheirStartAndLength) {
  // One byte over the limit: the first 64 bytes show as two digits each, and the note gives the
  // full length of 65.
  const base::Bytes bytes(DEBUG_TEXT_BYTES + 1, 0x11);
  EXPECT_EQ(debug_text(bytes), std::string(2 * DEBUG_TEXT_BYTES, '1') + "… (65 bytes)");
  // Exactly at the limit nothing is cut and no length is added. A plain vector of uint8_t is
  // treated as bytes, not as a list.
  const std::vector<std::uint8_t> short_bytes(DEBUG_TEXT_BYTES, 0);
  EXPECT_EQ(debug_text(short_bytes), std::string(2 * DEBUG_TEXT_BYTES, '0'));

  // With a limit of 16 this makes 20 items. The loop below starts at 1 because the first item has
  // no comma, so 16 nines come before the ellipsis.
  std::vector<std::uint32_t> many(DEBUG_TEXT_ITEMS + 4, 9);
  std::string expected = "[9";
  for (std::size_t i = 1; i < DEBUG_TEXT_ITEMS; ++i) {
    expected += ", 9";
  }
  EXPECT_EQ(debug_text(many), expected + ", … (20 items)]");
}

TEST(DebugText, ATypeWithACodecOfItsOwnShowsItsTextForm) {
  Device device;
  device.id = crypto::EndpointId(std::array<std::uint8_t, 32>{});
  // Looks only for the id's 32 bytes as 64 hex digits, so the test does not depend on how the
  // other fields of a Device are shown.
  EXPECT_NE(debug_text(device).find(std::string(64, '0')), std::string::npos) << debug_text(device);
}

} // namespace
} // namespace quorvel::proto
