#pragma once
// How people name a USB device to share: by vendor and product ID ("0403:6001") or by its bus
// ID, the name of its folder under the system's `bus/usb/devices` ("1-1.2": bus 1, port 1,
// then port 2 of the hub there).

#include "quorvel/sys/usb_devices.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

using sys::MAX_USB_PORT_PATH_LEN;
// "{}" is the trimmed text.
inline constexpr std::string_view USB_NOT_AN_ID = "{} is not an ID such as 0403:6001";
inline constexpr std::string_view USB_NOT_A_SELECTOR =
    "{} is neither an ID such as 0403:6001 nor a bus ID such as 1-1.2";

struct UsbId {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbId&, const UsbId&) = default;
};
struct UsbBusId {
  std::string path;
  friend bool operator==(const UsbBusId&, const UsbBusId&) = default;
};
using UsbSelector = std::variant<UsbId, UsbBusId>;

// Whether `name` is a bus ID (sys's `is_usb_port_path_name`).
using sys::is_usb_port_path_name;

// Reads a selector after trimming white space. Fails (kind InvalidInput) with
// `USB_NOT_AN_ID` for text with a ":" that is not an ID, else `USB_NOT_A_SELECTOR`.
base::Result<UsbSelector> parse_usb_selector(std::string_view text);

// The selectors of the `usb-shared` file's text, in file order: each line cut at its first
// "#" and trimmed; empty lines and lines that are not selectors are skipped.
std::vector<UsbSelector> parse_usb_shared_text(std::string_view text);

// Turns the entry names of the `bus/usb/devices` folder at `folder` into devices, in the
// given order: names that are not bus IDs, and those for which `read_info` gives nothing, are
// left out.
template <class Device>
std::vector<Device> collect_usb_devices(
    const std::vector<std::string>& names, const std::filesystem::path& folder,
    const std::function<std::optional<Device>(const std::filesystem::path&)>& read_info) {
  std::vector<Device> devices;
  for (const std::string& name : names) {
    if (!is_usb_port_path_name(name)) {
      continue;
    }
    if (std::optional<Device> device = read_info(folder / name)) {
      devices.push_back(std::move(*device));
    }
  }
  return devices;
}

} // namespace quorvel::agent
