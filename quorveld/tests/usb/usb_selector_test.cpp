/*
 * Checks how text becomes a USB selector, either a vendor and product pair or a bus ID, for a
 * single entry and for a whole shared list. It also checks which folder names are taken as devices
 * when a folder is collected. Each test calls its function directly, with no files involved.
 */
#include "quorvel/agent/usb/usb_selector.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using base::testing::outcome_of;

TEST(UsbPortPathName, AcceptsOnlyBusAndPortNumbers) {
  for (const char* name : {"1-1", "3-10.4.1", "123-1.2.3", "1-1.1.1.1.1.1.1.1.1.1.1.1.1.1.1"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_usb_port_path_name(name));
  }
  // These sit just past the limits: a bus number or port of four digits, an empty port, and a
  // chain of ports one longer than the longest accepted above. Interfaces such as 1-1.2:1.0 and
  // root hubs such as usb1 are refused too.
  for (const char* name : {"1-", "-1", "1234-1", "1-1234", "1-1..2", "1-1.", "1-1.2:1.0", "usb1",
                           "1-1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", "1-a", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_usb_port_path_name(name));
  }
}

TEST(UsbSelector, ReadsIdsAndBusIdsAndNamesWhatItRefuses) {
  struct Case {
    const char* text;
    std::expected<UsbSelector, std::string> want;
  };
  // Hexadecimal letters may be in either case, and blanks around the text are dropped, also from
  // the text quoted in an error. A colon selects the message about IDs; without one the message
  // names both forms.
  const Case cases[] = {
      {"0403:6001", UsbId{0x0403, 0x6001}},
      {"ABCD:ef01", UsbId{0xabcd, 0xef01}},
      {"abcd:EF01", UsbId{0xabcd, 0xef01}},
      {"+403:6001", UsbId{0x0403, 0x6001}},
      {"  1-1.2 ", UsbBusId{"1-1.2"}},
      {"0403:60011", std::unexpected("0403:60011 is not an ID such as 0403:6001")},
      {"403:6001", std::unexpected("403:6001 is not an ID such as 0403:6001")},
      {"04g3:6001", std::unexpected("04g3:6001 is not an ID such as 0403:6001")},
      {" abc ",
       std::unexpected("abc is neither an ID such as 0403:6001 nor a bus ID such as 1-1.2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_of(parse_usb_selector(c.text)), c.want);
  }
}

TEST(UsbSharedText, KeepsTheSelectorsOfGoodLinesInOrder) {
  // A comment may follow an entry, a carriage return before the newline is ignored, and a bad line
  // is skipped without losing the ones after it.
  EXPECT_EQ(parse_usb_shared_text("# shared\n1-1.2  # printer\r\nnonsense\n\n0403:6001\n"),
            (std::vector<UsbSelector>{UsbBusId{"1-1.2"}, UsbId{0x0403, 0x6001}}));
}

TEST(CollectUsbDevices, KeepsDevicesOnlyWithBusIdsAndInformation) {
  // Records each folder that read_info is called for, to show that usb1 and 1-0:1.0 are passed
  // over before anything is read. 2-1 is asked about but left out, because it gives no
  // information.
  std::vector<std::filesystem::path> asked;
  auto read_info = [&](const std::filesystem::path& folder) -> std::optional<std::string> {
    asked.push_back(folder);
    if (folder.filename() == "2-1") {
      return std::nullopt;
    }
    return folder.filename().string();
  };
  const std::vector<std::string> names{"usb1", "1-0:1.0", "1-1", "2-1"};
  EXPECT_EQ(collect_usb_devices<std::string>(names, "/sys/bus/usb/devices", read_info),
            std::vector<std::string>{"1-1"});
  EXPECT_EQ(asked, (std::vector<std::filesystem::path>{"/sys/bus/usb/devices/1-1",
                                                       "/sys/bus/usb/devices/2-1"}));
}

} // namespace
} // namespace quorvel::agent
