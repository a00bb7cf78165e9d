/*
 * Checks how typed serial line settings are parsed, how serial ports are worded for a list, and
 * how the settings field and the way picker draw and respond. The parsing and wording tests run
 * tables of inputs and exact results. The widget test draws into a headless UI, where text can be
 * found and clicked only once a frame has run, and the picked way comes back through a local
 * variable.
 */
#include "quorvel/desktop/devices/serial_line.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::desktop::devices {
namespace {

using proto::FlowControl;
using proto::Parity;
using proto::SerialSettings;

TEST(LineSettings, ReadTheSpeedFirstFramesAfterItAndFlowWordsAnywhere) {
  struct Case {
    const char* name;
    std::string text;
    SerialSettings want;
    // Empty means the text must be accepted and equal want. Otherwise it is the whole error text,
    // and want is not compared.
    std::string refused;
  };
  const SerialSettings defaults{9600, 8, Parity::None, 1, FlowControl::None};
  // Commas and spaces split the text; a tab does not, though a piece holding just a tab counts as
  // blank. Only the first word can be the speed: in "rtscts 38400" the flow word takes that place,
  // so 38400 is refused as a frame. The number must fit 32 bits before its range is checked, so
  // 4294967296 is no speed at all, while 4294967295 is merely out of range. The speed is checked
  // first, then data bits, then stop bits.
  const Case cases[] = {
      {"empty gives the defaults, not the hint", "", defaults, ""},
      {"blank gives the defaults", " , \t ", defaults, ""},
      {"a speed alone keeps the default frame",
       "115200",
       {115200, 8, Parity::None, 1, FlowControl::None},
       ""},
      {"commas separate, capitals are read",
       "38400,7E2,RTSCTS",
       {38400, 7, Parity::Even, 2, FlowControl::Hardware},
       ""},
      {"a plus before the speed",
       " +300 5o1 software ",
       {300, 5, Parity::Odd, 1, FlowControl::Software},
       ""},
      {"a flow word alone", "XonXoff", {9600, 8, Parity::None, 1, FlowControl::Software}, ""},
      {"the last frame and flow word win",
       "19200 hardware 7E1 8N2 xonxoff",
       {19200, 8, Parity::None, 2, FlowControl::Software},
       ""},
      {"the edges of the speed", "50 8N1", {50, 8, Parity::None, 1, FlowControl::None}, ""},
      {"the frame needs a speed first", "8N1", {}, "8N1 is not a speed, such as 38400"},
      {"a tab separates nothing", "38400\t8N1", {}, "38400\t8N1 is not a speed, such as 38400"},
      {"a flow word first makes the number a frame",
       "rtscts 38400",
       {},
       "38400 is not a frame such as 8N1"},
      {"a lone plus", "+", {}, "+ is not a speed, such as 38400"},
      {"a negative speed", "-9600", {}, "-9600 is not a speed, such as 38400"},
      {"a speed past 32 bits", "4294967296", {}, "4294967296 is not a speed, such as 38400"},
      {"the largest number is only out of range",
       "4294967295",
       {},
       "speed 4294967295 is not between 50 and 12000000"},
      {"a speed below the range", "40", {}, "speed 40 is not between 50 and 12000000"},
      {"a speed above the range", "12000001", {}, "speed 12000001 is not between 50 and 12000000"},
      {"nine data bits", "9600 9N1", {}, "9 data bits: use 5 to 8"},
      {"three stop bits", "9600 8N3", {}, "3 stop bits: use 1 or 2"},
      {"an unknown parity letter", "9600 8M1", {}, "8M1 is not a frame such as 8N1"},
      {"a frame of four characters", "9600 8N1x", {}, "8N1x is not a frame such as 8N1"},
      {"the speed is checked before the frame",
       "40 9N3",
       {},
       "speed 40 is not between 50 and 12000000"},
      {"data bits before stop bits", "9600 4N0", {}, "4 data bits: use 5 to 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<SerialSettings> read = parse_line_settings(c.text);
    if (c.refused.empty()) {
      // ASSERT leaves the test at once, so a refused result is not dereferenced below, and later
      // cases do not run.
      ASSERT_TRUE(read) << read.error().chain_text();
      EXPECT_EQ(*read, c.want);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().chain_text(), c.refused);
      EXPECT_EQ(read.error().kind(), base::ErrorKind::InvalidInput);
    }
  }
}

TEST(SerialPorts, ReadInThePagesListWithTheirKindAndTheWaysHaveTheirLabels) {
  using proto::SerialPortInfo;
  using proto::SerialPortKind;
  using proto::UsbSerialPort;
  struct Case {
    SerialPortInfo port;
    std::string text;
  };
  // Both USB ids are padded to four lower-case hex digits, so 0x43 reads 0043. An absent name
  // leaves no gap, and the last USB field, such as A1, is not shown. The Other kind gives the path
  // alone, without trailing spaces.
  const Case cases[] = {
      {{"/dev/ttyUSB0", {UsbSerialPort{0x0403, 0x6001, "FTDI", "FT232R", "A1"}}},
       "/dev/ttyUSB0  USB 0403:6001 FTDI FT232R"},
      {{"/dev/ttyACM0", {UsbSerialPort{0x2341, 0x43, {}, "Uno", {}}}},
       "/dev/ttyACM0  USB 2341:0043 Uno"},
      {{"/dev/ttyUSB1", {UsbSerialPort{0xABCD, 0x1, {}, {}, "S"}}}, "/dev/ttyUSB1  USB abcd:0001"},
      {{"/dev/ttyS0", {SerialPortKind::Builtin{}}}, "/dev/ttyS0  built in"},
      {{"/dev/rfcomm0", {SerialPortKind::Bluetooth{}}}, "/dev/rfcomm0  Bluetooth"},
      {{"/dev/pts/3", {SerialPortKind::Other{}}}, "/dev/pts/3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_serial_port_kind(c.port), c.text);
  }
  const DeviceWay ways[] = {DeviceWay::NetworkAddress, DeviceWay::SerialPortPair};
  const auto choices = device_way_choices(ways);
  // Stops on a wrong count, since the lines below index both entries.
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].value, DeviceWay::NetworkAddress);
  EXPECT_EQ(choices[0].label, "At a network address, like a Wi-Fi adapter");
  EXPECT_EQ(choices[1].value, DeviceWay::SerialPortPair);
  EXPECT_EQ(choices[1].label, "Through a serial port pair on this computer");
}

TEST(DeviceFields, TheWayIsPickedUnderItsCaptionAndTheSettingsFieldShowsItsHint) {
  testing::HeadlessUi ui;
  DeviceWay way = DeviceWay::NetworkAddress;
  std::string settings;
  auto page = [&] {
    show_speed_frame_field(settings);
    show_device_way_picker(way);
  };
  ui.frame(page);
  for (const char* text : {"Speed and frame", "38400 8N1", "Programs here find it"}) {
    const auto shown = ui.find_text(text);
    ASSERT_TRUE(shown) << text;
    EXPECT_EQ(shown->colour, kit::MUTED) << text;
  }
  const auto field = ui.find_text("38400 8N1");
  const auto caption = ui.find_text("Speed and frame");
  // Y grows downwards, so the caption must end above where the hint starts. The loop above already
  // found both texts in this frame.
  EXPECT_LT(caption->max.y, field->min.y);
  // The closed picker shows the label of the current way, so a click on that text opens the list.
  const auto current = ui.find_text("At a network address, like a Wi-Fi adapter");
  ASSERT_TRUE(current);
  ui.click({current->min.x + 2, current->min.y + 2}, page);
  // The list shows in the frames after the click.
  ui.frame(page);
  ui.frame(page);
  const auto pair = ui.find_text("Through a serial port pair on this computer");
  ASSERT_TRUE(pair);
  ui.click({pair->min.x + 2, pair->min.y + 2}, page);
  EXPECT_EQ(way, DeviceWay::SerialPortPair);
}

} // namespace
} // namespace quorvel::desktop::devices
