/*
 * Lays out a USB device tree as small text files below the fixture's scratch root.
 */
#include "quorvel/sys/testing/usb_tree.h"

#include "quorvel/sys/usb_devices.h"

#include <fstream>
#include <iterator>

namespace quorvel::sys::testing {

namespace fs = std::filesystem;

fs::path UsbTreeTest::devices() const {
  return usb_devices_folder(folder_.path());
}

void UsbTreeTest::write_attributes(const fs::path& folder, const UsbAttributes& attributes) {
  fs::create_directories(folder);
  for (const auto& [name, value] : attributes) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name) << value;
  }
}

fs::path UsbTreeTest::add_device(const std::string& busid, UsbAttributes more) {
  UsbAttributes attributes = {
      {"busnum", "1\n"}, {"devnum", "4\n"}, {"idVendor", "0403\n"}, {"idProduct", "6001\n"}};
  // Given values replace the defaults: {"devnum", "7\n"} turns device 4 into device 7.
  for (auto& [name, value] : more) {
    attributes[name] = value;
  }
  for (auto it = attributes.begin(); it != attributes.end();) {
    it = it->second == "<none>" ? attributes.erase(it) : std::next(it);
  }
  write_attributes(devices() / busid, attributes);
  return devices() / busid;
}

} // namespace quorvel::sys::testing
