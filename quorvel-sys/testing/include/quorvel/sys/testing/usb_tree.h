#pragma once
// A USB device tree below a scratch root, as the system shows it under /sys: the fixture of the
// tests of what reads that tree.

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace quorvel::sys::testing {

// Attribute files of one folder by name (a name may hold a folder: "ep_81/type"), with their
// contents.
using UsbAttributes = std::map<std::string, std::string>;

class UsbTreeTest : public ::testing::Test {
protected:
  // The tree's `bus/usb/devices` folder.
  std::filesystem::path devices() const;

  // Writes `attributes` into `folder`, making the folders they need.
  static void write_attributes(const std::filesystem::path& folder,
                               const UsbAttributes& attributes);

  // A device with the attributes every device read needs (bus and device numbers, vendor and
  // product), changed by `more`, where "<none>" leaves one out; gives the device's folder.
  std::filesystem::path add_device(const std::string& busid, UsbAttributes more = {});

  // The root of the tree, as the system's root folder.
  base::testing::TempFolder folder_;
};

} // namespace quorvel::sys::testing
