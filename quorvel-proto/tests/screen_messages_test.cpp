#include "quorvel/proto/screen_messages.h"

#include "quorvel/proto/frame.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace quorvel::proto {
namespace {
using testing::hex;

TEST(ScreenMessages, MessagesTowardsTheViewerHaveTheirBytes) {
  struct Case {
    std::string_view name;
    ScreenMessage message;
    std::string hex;
  };
  const Case cases[] = {
      {"one monitor, the first shown",
       {ScreenMessage::Monitors{{{"Display 1", 1920, 1080, true}}, 0}},
       "00 01 09446973706c61792031 800f b808 01 00"},
      {"frame start", {ScreenMessage::FrameStart{300, 2561, 1}}, "01 ac02 8114 01"},
      {"part", {ScreenMessage::Part{64, 0, {0xff, 0xd8}}}, "02 40 00 02ffd8"},
      {"frame end", {ScreenMessage::FrameEnd{1}}, "03 01"},
      {"cursor hidden at the far corner",
       {ScreenMessage::Cursor{65535, 65535, CursorShape::Hidden}},
       "04 ffff03 ffff03 0a"},
      {"copied text", {ScreenMessage::CopiedText{"hi"}}, "05 026869"},
      {"an empty notice clears", {ScreenMessage::Notice{""}}, "06 00"},
      {"failed", {ScreenMessage::Failed{"x"}}, "07 0178"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.message, c.hex);
  }
}

TEST(ScreenMessages, InputTowardsTheMachineHasItsBytes) {
  struct Case {
    std::string_view name;
    ScreenInput input;
    std::string hex;
  };
  const Case cases[] = {
      {"seen", {ScreenInput::Seen{129}}, "00 8101"},
      {"show monitor", {ScreenInput::ShowMonitor{2}}, "01 02"},
      {"mouse move", {ScreenInput::MouseMove{1, 65535}}, "02 01 ffff03"},
      {"x2 button down", {ScreenInput::MouseButton{MouseButton::X2, true}}, "03 04 01"},
      // Zigzag: -120 is 239, two varint bytes; 120 is 240.
      {"wheel up one notch", {ScreenInput::Wheel{0, -120}}, "04 00 ef01"},
      {"wheel right", {ScreenInput::Wheel{120, 0}}, "04 f001 00"},
      {"modifiers", {ScreenInput::Modifiers{true, false, true, false}}, "05 01 00 01 00"},
      {"key é down", {ScreenInput::Key{{Key::Char{U'é'}}, true}}, "06 00 02c3a9 01"},
      {"key of four bytes",
       {ScreenInput::Key{{Key::Char{U'\U0001F600'}}, false}},
       "06 00 04f09f9880 00"},
      {"F24 up", {ScreenInput::Key{{Key::F{24}}, false}}, "06 01 18 00"},
      {"enter", {ScreenInput::Key{{Key::Enter{}}, true}}, "06 02 01"},
      {"windows key", {ScreenInput::Key{{Key::Windows{}}, true}}, "06 11 01"},
      {"text", {ScreenInput::Text{"a1"}}, "07 026131"},
      {"cut", {ScreenInput::Copy{true}}, "08 01"},
      {"paste", {ScreenInput::Paste{"p"}}, "09 0170"},
      {"ctrl alt del", {ScreenInput::CtrlAltDel{}}, "0a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.input, c.hex);
  }
}

TEST(ScreenMessages, MalformedInputIsRejected) {
  struct Case {
    std::string_view name;
    std::string hex;
  };
  const Case cases[] = {
      {"unknown input", "0b"},
      {"unknown key", "06 12 01"},
      {"unknown button", "03 05 01"},
      {"bool above one", "08 02"},
      {"empty character", "06 00 00 01"},
      {"two characters", "06 00 026162 01"},
      {"character of five bytes", "06 00 05f09f988061 01"},
      {"character not utf-8", "06 00 01ff 01"},
      {"varint running past u64", "00 ffffffffffffffffff7f"},
      {"i16 out of range", "04 00 808004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode<ScreenInput>(hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
  }
  testing::expect_every_prefix_fails<ScreenInput>(hex("06 00 02c3a9 01"));
  testing::expect_every_prefix_fails<ScreenMessage>(hex("02 40 00 02ffd8"));
}

TEST(ScreenMessages, CharactersThatAreNoCodePointDoNotEncode) {
  for (char32_t c : {char32_t{0xd800}, char32_t{0x110000}}) {
    EXPECT_FALSE(encode(ScreenInput{ScreenInput::Key{{Key::Char{c}}, true}}));
  }
}

TEST(ScreenMessages, FramesCarryABigEndianLength) {
  auto frame = encode_screen_frame(ScreenMessage{ScreenMessage::FrameEnd{1}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::to_hex(*frame), "000000020301");
  auto input = encode_screen_frame(ScreenInput{ScreenInput::CtrlAltDel{}});
  ASSERT_TRUE(input);
  EXPECT_EQ(base::to_hex(*input), "000000010a");

  ScreenMessage huge{ScreenMessage::Part{0, 0, std::vector<std::uint8_t>(MAX_FRAME_LEN, 0)}};
  auto refused = encode_screen_frame(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().reason<FrameError>(), nullptr);
}

} // namespace
} // namespace quorvel::proto
