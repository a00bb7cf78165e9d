/*
 * Checks the wire bytes of the serial-port messages: settings, requests, answers and the traffic
 * of an open port. A single table holds messages of four types in a variant and passes each to the
 * shared check against its hex. The tests behind it feed in cut bodies and numbers beyond the
 * known ones, which must fail, and line levels other than 0 and 1, which must read unchanged.
 */
#include "quorvel/proto/device_messages.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace quorvel::proto {
namespace {
using testing::hex;

// 115200 8N1 without flow control: speed as a varint, the two byte-sized fields raw.
constexpr std::string_view SETTINGS_HEX = "808407 08 00 01 00";

// The value behind SETTINGS_HEX; the two must change together. 115200 is 7 * 16384 + 4 * 128 + 0,
// hence 80 84 07.
SerialSettings usual_settings() {
  return SerialSettings{115200, 8, Parity::None, 1, FlowControl::None};
}

TEST(DeviceMessages, EveryMessageHasItsBytes) {
  using Message = std::variant<SerialSettings, DeviceRequest, DeviceAnswer, SerialMessage>;
  struct Case {
    std::string_view name;
    Message message;
    std::string hex;
  };
  // Both USB numbers are varints: 0x0403 is 8 * 128 + 3 and becomes 83 08, and 0x6001 takes three
  // bytes, 81 c0 01. Each of the three texts has a presence byte before its length.
  SerialPortInfo usb{"COM3", {SerialPortKind::Usb{0x0403, 0x6001, "FTDI", "FT232", "A1"}}};
  // The second USB port leaves its texts unset, and each still costs one 00. The port kinds are
  // numbered 0 to 3 as Usb, Builtin, Bluetooth and Other, and the number follows the port's name.
  const Case cases[] = {
      {"settings", usual_settings(), std::string(SETTINGS_HEX)},
      {"odd parity, two stop bits, hardware flow",
       SerialSettings{50, 7, Parity::Odd, 2, FlowControl::Hardware}, "32 07 01 02 02"},
      {"list ports", DeviceRequest{DeviceRequest::ListPorts{}}, "00"},
      {"open", DeviceRequest{DeviceRequest::Open{"COM3", usual_settings()}},
       "01 04434f4d33 " + std::string(SETTINGS_HEX)},
      {"usb port",
       DeviceAnswer{
           DeviceAnswer::Ports{{usb, SerialPortInfo{"ttyS0", {SerialPortKind::Builtin{}}}}}},
       "00 02 04434f4d33 00 8308 81c001 010446544449 01054654323332 01024131 05747479533001"},
      {"usb port that tells nothing of itself",
       DeviceAnswer{DeviceAnswer::Ports{{SerialPortInfo{"u", {SerialPortKind::Usb{1, 2}}}}}},
       "00 01 0175 00 01 02 00 00 00"},
      {"bluetooth and other ports",
       DeviceAnswer{DeviceAnswer::Ports{{SerialPortInfo{"b", {SerialPortKind::Bluetooth{}}},
                                         SerialPortInfo{"o", {SerialPortKind::Other{}}}}}},
       "00 02 016202 016f03"},
      {"opened", DeviceAnswer{DeviceAnswer::Opened{}}, "01"},
      {"declined", DeviceAnswer{DeviceAnswer::Declined{"busy"}}, "02 0462757379"},
      {"data", SerialMessage{SerialMessage::Data{{0x41, 0x0d}}}, "00 02410d"},
      {"settings message", SerialMessage{SerialMessage::Settings{usual_settings()}},
       "01 " + std::string(SETTINGS_HEX)},
      {"lines", SerialMessage{SerialMessage::Lines{{1, 0}}}, "02 0100"},
      {"raw byte", SerialMessage{SerialMessage::Raw{0xff}}, "03 ff"},
      {"status", SerialMessage{SerialMessage::Status{{0, 1, 1, 0}}}, "04 00010100"},
      {"end", SerialMessage{SerialMessage::End{"bye"}}, "05 03627965"},
      {"end without a reason", SerialMessage{SerialMessage::End{}}, "05 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The visit hands over the concrete message type, so the index of the variant that holds the
    // table's messages never gets into the compared bytes.
    std::visit([&](const auto& message) { testing::expect_wire_form(message, c.hex); }, c.message);
  }
}

TEST(DeviceMessages, TruncatedBodiesAndUnknownIndexesFail) {
  testing::expect_every_prefix_fails<DeviceRequest>(
      hex("01 04434f4d33 " + std::string(SETTINGS_HEX)));
  // The body ends in two absent texts. Cutting even those zero bytes must fail, so an absent field
  // at the end cannot simply be left out.
  testing::expect_every_prefix_fails<DeviceAnswer>(
      hex("00 01 04434f4d33 00 8308 8108 01024131 00 00"));
  testing::expect_every_prefix_fails<SerialMessage>(hex("04 00010100"));
  // Each index is the first one past its list: requests end at 1, answers at 2 and serial messages
  // at 5.
  EXPECT_FALSE(decode<DeviceRequest>(hex("02")));
  EXPECT_FALSE(decode<DeviceAnswer>(hex("03")));
  EXPECT_FALSE(decode<SerialMessage>(hex("06")));
  // Parity and flow control are checked against their lists while decoding, so a number out of
  // range fails the whole settings.
  EXPECT_FALSE(decode<SerialSettings>(hex("808407 08 03 01 00"))) << "parity 3";
  EXPECT_FALSE(decode<SerialSettings>(hex("808407 08 00 01 03"))) << "flow control 3";
}

TEST(DeviceMessages, LineLevelsAreTakenAsTheyCome) {
  // A level byte is not a bool: a machine that writes 2 for "on" still reads.
  auto status = decode<SerialMessage>(hex("04 02000001"));
  ASSERT_TRUE(status) << status.error().chain_text();
  // The 2 must come back as 2 and not be turned into 1, so code using the levels has to test for
  // non-zero instead of comparing with 1.
  EXPECT_EQ(std::get<SerialMessage::Status>(status->value).levels,
            (std::array<std::uint8_t, 4>{2, 0, 0, 1}));
}

} // namespace
} // namespace quorvel::proto
