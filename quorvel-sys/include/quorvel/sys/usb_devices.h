#pragma once
// The USB devices of this machine as the system's device tree shows them below a root folder
// (USB_SYSTEM_ROOT on a running machine; a scratch folder in tests): identity, speed and
// descriptor fields, interfaces, whether an interface streams in real time, and the driver a
// device is bound to. What may be done with a device is its users' business.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view USB_SYSTEM_ROOT = "/sys";
inline constexpr std::size_t MAX_USB_TEXT_CHARS = 128;
inline constexpr std::size_t MAX_USB_PORT_PATH_LEN = 31;

enum class UsbSpeed { Unknown, Low, Full, High, Wireless, Super, SuperPlus };

struct UsbInterface {
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  friend bool operator==(const UsbInterface&, const UsbInterface&) = default;
};

struct UsbDeviceInfo {
  // The name of its entry in `bus/usb/devices`, a port path such as "1-1.2".
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  UsbSpeed speed = UsbSpeed::Unknown;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcd_device = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::uint8_t configuration_value = 0;
  std::uint8_t configurations = 0;
  // In the order of their interface numbers.
  std::vector<UsbInterface> interfaces;
  // Whether an endpoint of an interface is isochronous.
  bool isochronous = false;
  // The name of the driver the device is bound to; none when unbound.
  std::optional<std::string> driver;
  // At most MAX_USB_TEXT_CHARS characters each; none when empty.
  std::optional<std::string> manufacturer;
  std::optional<std::string> product_name;
  friend bool operator==(const UsbDeviceInfo&, const UsbDeviceInfo&) = default;
};

// Whether `name` is a bus ID, the name of a device's entry: 1 to 3 digits, "-", then 1 to 3
// digits a port, separated by ".", at most MAX_USB_PORT_PATH_LEN characters in all. Root hubs
// ("usb1") and interfaces ("1-1:1.0") are not. Only such a name is made part of a path.
bool is_usb_port_path_name(std::string_view name);

// The folder of device entries below `root`: `root`/bus/usb/devices.
std::filesystem::path usb_devices_folder(const std::filesystem::path& root);

// The names of the entries of `usb_devices_folder(root)` that are UTF-8, in the order the
// system lists them (devices, interfaces and root hubs alike); none when it cannot be listed.
// Blocks.
std::vector<std::string> usb_device_entry_names(const std::filesystem::path& root);

// One device by its entry name; none without readable `busnum`, `devnum`, `idVendor` and
// `idProduct`. An attribute is read trimmed of white space, and only when it is UTF-8; a
// missing optional one takes its default. Blocks.
std::optional<UsbDeviceInfo> read_usb_device(const std::filesystem::path& root,
                                             const std::string& name);

} // namespace quorvel::sys
