/*
 * Checks how USB device descriptions are read from a tree of small text files laid out like sysfs
 * below a scratch folder. A test adds a device folder through the fixture, puts interface folders
 * or a driver link inside it where needed, then reads the device back by its entry name from the
 * same root. IDs and class codes are hexadecimal text, and white space around values is dropped.
 * Missing optional attributes give defaults, while a missing or malformed required number gives no
 * device at all.
 */
#include "quorvel/sys/usb_devices.h"

#include "quorvel/sys/testing/usb_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

using Attributes = testing::UsbAttributes;

class UsbTree : public testing::UsbTreeTest {};

TEST_F(UsbTree, ReadsADeviceItsInterfacesInNumberOrderAndItsDriver) {
  // The bus and device numbers and the vendor and product IDs expected below are not listed here;
  // they come from the defaults of add_device. The plus sign and the spaces around the product
  // name check that parsing tolerates them.
  const fs::path serial = add_device("1-1", {{"speed", "480\n"},
                                             {"bcdDevice", "0600\n"},
                                             {"bDeviceClass", "ff\n"},
                                             {"bDeviceSubClass", "01\n"},
                                             {"bDeviceProtocol", "02\n"},
                                             {"bConfigurationValue", "1\n"},
                                             {"bNumConfigurations", "+2\n"},
                                             {"manufacturer", "FTDI\n"},
                                             {"product", " FT232R USB UART \n"}});
  // Listed out of the order of their numbers.
  write_attributes(serial / "1-1:1.2", {{"bInterfaceNumber", "02"}, {"bInterfaceClass", "ff"}});
  write_attributes(serial / "1-1:1.0", {{"bInterfaceNumber", "00"},
                                        {"bInterfaceClass", "03"},
                                        {"bInterfaceSubClass", "01"},
                                        {"bInterfaceProtocol", "02"}});
  write_attributes(serial / "1-1:1.1",
                   {{"bInterfaceNumber", "01"}, {"bInterfaceClass", "08"}, {"ep_02/type", "Bulk"}});
  fs::create_directories(folder_.path() / "bus" / "usb" / "drivers" / "usbip-host");
  // The link is relative to the device folder: two levels up from bus/usb/devices/1-1 is bus/usb.
  // The driver's name is the last part of the target.
  fs::create_directory_symlink("../../drivers/usbip-host", serial / "driver");

  const std::optional<UsbDeviceInfo> read = read_usb_device(folder_.path(), "1-1");
  ASSERT_TRUE(read);
  UsbDeviceInfo want;
  want.busid = "1-1";
  want.busnum = 1;
  want.devnum = 4;
  want.speed = UsbSpeed::High;
  want.vendor = 0x0403;
  want.product = 0x6001;
  want.bcd_device = 0x0600;
  want.device_class = 0xff;
  want.device_subclass = 0x01;
  want.device_protocol = 0x02;
  want.configuration_value = 1;
  want.configurations = 2;
  // Ordered by bInterfaceNumber, so the interface written first comes last. Subclass and protocol
  // files that are absent read as 0.
  want.interfaces = {{0x03, 0x01, 0x02}, {0x08, 0, 0}, {0xff, 0, 0}};
  want.isochronous = false;
  want.driver = "usbip-host";
  want.manufacturer = "FTDI";
  want.product_name = "FT232R USB UART";
  EXPECT_EQ(*read, want);
}

TEST_F(UsbTree, NeedsItsNumbersAndGivesTheRestTheirDefaults) {
  struct Case {
    const char* name;
    Attributes attributes;
    bool read;
  };
  const Case cases[] = {
      {"no busnum", {{"busnum", "<none>"}}, false},
      {"no devnum", {{"devnum", "<none>"}}, false},
      {"a vendor that is no number", {{"idVendor", "zz\n"}}, false},
      {"a product past 16 bits", {{"idProduct", "10000\n"}}, false},
      {"a devnum past 32 bits", {{"devnum", "99999999999\n"}}, false},
      {"a busnum that is not UTF-8", {{"busnum", "1\xff\n"}}, false},
      {"nothing optional", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, named after it, because earlier devices stay in the
    // tree.
    add_device(c.name, c.attributes);
    const std::optional<UsbDeviceInfo> read = read_usb_device(folder_.path(), c.name);
    ASSERT_EQ(read.has_value(), c.read);
    if (read) {
      EXPECT_EQ(read->speed, UsbSpeed::Unknown);
      EXPECT_EQ(read->bcd_device, 0);
      EXPECT_EQ(read->device_class, 0);
      EXPECT_TRUE(read->interfaces.empty());
      EXPECT_FALSE(read->isochronous);
      EXPECT_EQ(read->driver, std::nullopt);
      EXPECT_EQ(read->manufacturer, std::nullopt);
      EXPECT_EQ(read->product_name, std::nullopt);
    }
  }
}

TEST_F(UsbTree, CutsLongTextsAndTellsAnIsochronousEndpoint) {
  // A text of nothing but white space counts as absent, not as an empty string. The product's 200
  // characters have to exceed MAX_USB_TEXT_CHARS for the cut to show.
  const fs::path audio = add_device(
      "1-4", {{"manufacturer", "  \n"}, {"product", std::string(200, 'p')}, {"speed", "12\n"}});
  // One isochronous endpoint in one interface is enough to mark the whole device.
  write_attributes(audio / "1-4:1.0", {{"bInterfaceClass", "01"}, {"ep_81/type", " Isoc\n"}});
  const std::optional<UsbDeviceInfo> read = read_usb_device(folder_.path(), "1-4");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->speed, UsbSpeed::Full);
  EXPECT_TRUE(read->isochronous);
  EXPECT_EQ(read->manufacturer, std::nullopt);
  EXPECT_EQ(read->product_name, std::string(MAX_USB_TEXT_CHARS, 'p'));
}

TEST_F(UsbTree, ListsTheEntryNamesAndNothingWithoutATree) {
  EXPECT_TRUE(usb_device_entry_names(folder_.path()).empty());
  add_device("1-1");
  add_device("usb1");
  add_device("1-1:1.0");
  std::vector<std::string> names = usb_device_entry_names(folder_.path());
  // Directory iteration has no specified order, so the names are sorted before comparing.
  std::ranges::sort(names);
  // Interface entries and root hubs are listed too: the listing does not filter, and picking out
  // devices is left to the caller.
  EXPECT_EQ(names, (std::vector<std::string>{"1-1", "1-1:1.0", "usb1"}));
}

} // namespace
} // namespace quorvel::sys
