/*
 * Lays out small trees of USB device folders on disk and checks what list_usb_device_dirs makes of
 * them, then checks the text that usb_list_lines builds from devices filled in by hand. In the
 * tree tests the attribute files are written first, one listing reads them, and its result is
 * checked by bus ID. Both need the folders complete before the listing call, since its result is a
 * plain copy in a vector. The last test touches no files.
 */
#include "quorvel/agent/usb/usb_devices.h"

#include "quorvel/sys/testing/usb_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

class UsbTree : public sys::testing::UsbTreeTest {
protected:
  // The pointer leads into the vector passed in, so that vector has to outlive it and stay
  // unchanged. A missing bus ID gives null, which is why the tests assert before they read a
  // field.
  const UsbDevice* find(const std::vector<UsbDevice>& listed, const std::string& busid) {
    auto it = std::ranges::find(listed, busid, &UsbDevice::busid);
    return it == listed.end() ? nullptr : &*it;
  }
};

TEST_F(UsbTree, ReadsEachDeviceItsInterfacesAndWhetherItMayBeLent) {
  // Device attributes end in a newline here and the first interfaces' values do not, so both forms
  // have to be read. The vendor, product, bus and device numbers expected below are not given, so
  // add_device supplies them.
  const fs::path serial = add_device("1-1", {{"speed", "480\n"},
                                             {"bcdDevice", "0600\n"},
                                             {"bDeviceClass", "00\n"},
                                             {"bConfigurationValue", "1\n"},
                                             {"bNumConfigurations", "1\n"},
                                             {"manufacturer", "FTDI\n"},
                                             {"product", "FT232R USB UART\n"}});
  // Listed out of the order of their numbers.
  write_attributes(serial / "1-1:1.2", {{"bInterfaceNumber", "02"}, {"bInterfaceClass", "ff"}});
  write_attributes(serial / "1-1:1.0", {{"bInterfaceNumber", "00"}, {"bInterfaceClass", "03"}});
  // A bulk endpoint must not count as streaming: 1-1 is expected to be NotShared further down.
  write_attributes(serial / "1-1:1.1",
                   {{"bInterfaceNumber", "01"}, {"bInterfaceClass", "08"}, {"ep_02/type", "Bulk"}});

  // Both reasons against sharing apply to 1-2, the hub class and an isochronous endpoint. The hub
  // reason is the one expected.
  const fs::path hub = add_device("1-2", {{"bDeviceClass", "09\n"}});
  write_attributes(hub / "1-2:1.0", {{"bInterfaceClass", "01"}, {"ep_81/type", "Isoc\n"}});
  // Here the hub class 09 stands on the interface alone, and that has to be enough.
  const fs::path hub_interface = add_device("1-3");
  write_attributes(hub_interface / "1-3:1.0", {{"bInterfaceClass", "09"}});
  const fs::path audio = add_device("1-4");
  // The space before and the newline after the word have to be trimmed, or the endpoint would pass
  // for an ordinary one.
  write_attributes(audio / "1-4:1.0", {{"bInterfaceClass", "01"}, {"ep_81/type", " Isoc\n"}});
  const fs::path exported = add_device("1-5");
  fs::create_directories(folder_.path() / "bus" / "usb" / "drivers" / "usbip-host");
  // The link is resolved from the device's own folder, so two levels up must be bus/usb. A device
  // bound to usbip-host is reported as in use.
  fs::create_directory_symlink("../../drivers/usbip-host", exported / "driver");
  const fs::path with_driver = add_device("1-10");
  fs::create_directories(folder_.path() / "bus" / "usb" / "drivers" / "usb");
  // Being bound to some other driver does not make a device in use.
  fs::create_directory_symlink("../../drivers/usb", with_driver / "driver");

  // A number that cannot be read drops the whole device: a word, letters outside hexadecimal, and
  // 99999999999, which is past the 32-bit maximum of 4294967295.
  add_device("1-6", {{"busnum", "<none>"}});
  add_device("1-7", {{"idVendor", "zz\n"}});
  add_device("1-8", {{"devnum", "99999999999\n"}});
  // Texts are optional, so bad ones do not drop the device: the blank manufacturer becomes no
  // value and the long product is cut to MAX_USB_TEXT_CHARS.
  add_device("1-9", {{"manufacturer", "  \n"}, {"product", std::string(200, 'p')}});
  // A root hub and an interface sit beside the devices, and are none.
  add_device("usb1");
  add_device("1-1:1.0");

  const std::vector<UsbDevice> listed = list_usb_device_dirs(folder_.path());
  std::vector<std::string> busids;
  for (const UsbDevice& device : listed) {
    busids.push_back(device.busid);
  }
  // Byte order: 1-10 before 1-2.
  EXPECT_EQ(busids, (std::vector<std::string>{"1-1", "1-10", "1-2", "1-3", "1-4", "1-5", "1-9"}));

  const UsbDevice* ftdi = find(listed, "1-1");
  ASSERT_NE(ftdi, nullptr);
  EXPECT_EQ(ftdi->busnum, 1u);
  EXPECT_EQ(ftdi->devnum, 4u);
  EXPECT_EQ(ftdi->speed, UsbSpeed::High);
  EXPECT_EQ(ftdi->vendor, 0x0403);
  EXPECT_EQ(ftdi->product, 0x6001);
  EXPECT_EQ(ftdi->bcd_device, 0x0600);
  EXPECT_EQ(ftdi->configuration_value, 1);
  EXPECT_EQ(ftdi->configurations, 1);
  // The order follows the interface numbers 00, 01, 02, not the order of writing. The two fields
  // without an attribute in the tree stay 0.
  EXPECT_EQ(ftdi->interfaces,
            (std::vector<UsbInterface>{{0x03, 0, 0}, {0x08, 0, 0}, {0xff, 0, 0}}));
  EXPECT_EQ(ftdi->state, UsbShareState{UsbShareState::NotShared{}});
  EXPECT_EQ(usb_device_label(*ftdi), "FTDI FT232R USB UART");

  struct Want {
    std::string busid;
    UsbShareState state;
  };
  const Want states[] = {
      {"1-2", {UsbShareState::Unshareable{"it is a hub"}}},
      {"1-3", {UsbShareState::Unshareable{"it is a hub"}}},
      {"1-4",
       {UsbShareState::Unshareable{
           "it streams in real time (isochronous), which does not work from far away"}}},
      {"1-5", {UsbShareState::InUse{}}},
      {"1-10", {UsbShareState::NotShared{}}},
  };
  for (const Want& want : states) {
    SCOPED_TRACE(want.busid);
    const UsbDevice* device = find(listed, want.busid);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->state, want.state);
  }

  const UsbDevice* plain = find(listed, "1-9");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->speed, UsbSpeed::Unknown);
  EXPECT_EQ(plain->bcd_device, 0);
  EXPECT_EQ(plain->manufacturer, std::nullopt);
  EXPECT_EQ(plain->product_name, std::string(MAX_USB_TEXT_CHARS, 'p'));
  // With no manufacturer or product text, the label falls back to the two IDs in four-digit
  // hexadecimal.
  EXPECT_EQ(usb_device_label(*find(listed, "1-10")), "0403:6001");
}

TEST_F(UsbTree, ListsTheFirstDevicesInByteOrderAndNothingWithoutATree) {
  // Before the first add_device a missing tree is an empty list, not an error.
  EXPECT_TRUE(list_usb_device_dirs(folder_.path()).empty());
  std::vector<std::string> names;
  for (int port = 1; port <= 300; ++port) {
    names.push_back("2-" + std::to_string(port));
    add_device(names.back());
  }
  // Byte order puts 2-10 and 2-100 before 2-2, so the limit has to be applied after sorting.
  // Cutting in port order or folder order would keep other devices. MAX_USB_DEVICES must not
  // exceed 300 here, or resize would pad the names with empty strings.
  std::ranges::sort(names);
  names.resize(MAX_USB_DEVICES);
  std::vector<std::string> listed;
  for (const UsbDevice& device : list_usb_device_dirs(folder_.path())) {
    listed.push_back(device.busid);
  }
  EXPECT_EQ(listed, names);
}

TEST(UsbList, SaysWhatIsSeenWhatIsSharedAndHowToShare) {
  UsbDevice ftdi;
  ftdi.busid = "1-1";
  ftdi.vendor = 0x0403;
  ftdi.product = 0x6001;
  ftdi.manufacturer = "FTDI";
  // Each copy changes just what its row needs, so bare, hub and lent all keep 1a86:7523 and none
  // of them matches the shared ID 0403:6001.
  UsbDevice bare = ftdi;
  bare.busid = "1-2";
  bare.vendor = 0x1a86;
  bare.product = 0x7523;
  bare.manufacturer.reset();
  UsbDevice hub = bare;
  hub.busid = "1-3";
  hub.state.value = UsbShareState::Unshareable{"it is a hub"};
  UsbDevice lent = bare;
  lent.busid = "1-4";
  lent.state.value = UsbShareState::InUse{};
  const std::vector<UsbDevice> devices = {ftdi, bare, hub, lent};

  struct Case {
    const char* name;
    std::vector<UsbDevice> devices;
    std::vector<UsbSelector> entries;
    std::string system;
    std::vector<std::string> want;
  };
  // The system text goes into the hint as it is, so it brings its own trailing space. In the
  // second row an entry turns 1-1 into shared, but 1-3 and 1-4 keep their stronger states, and 9-9
  // is still named in the last line although no such device is seen.
  const Case cases[] = {
      {"nothing seen or shared",
       {},
       {},
       "--system ",
       {"no USB devices are seen here (Linux only)",
        "nothing is shared: `quorveld --system usb share 0403:6001`"}},
      {"shared by ids and by bus id; other states stay",
       devices,
       {UsbId{0x0403, 0x6001}, UsbBusId{"1-3"}, UsbBusId{"1-4"}, UsbBusId{"9-9"}},
       "",
       {"1-1  0403:6001 FTDI  (shared)", "1-2  1a86:7523  (not shared)",
        "1-3  1a86:7523  (cannot be shared: it is a hub)", "1-4  1a86:7523  (in use)",
        "shared: 0403:6001, 1-3, 1-4, 9-9"}},
      {"nothing shared",
       {bare},
       {},
       "",
       {"1-2  1a86:7523  (not shared)", "nothing is shared: `quorveld usb share 0403:6001`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb_list_lines(c.devices, c.entries, c.system), c.want);
  }
}

} // namespace
} // namespace quorvel::agent
