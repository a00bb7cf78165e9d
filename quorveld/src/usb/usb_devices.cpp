#include "quorvel/agent/usb/usb_devices.h"

#include "quorvel/agent/usb/usb_shared.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t HUB_CLASS = 9;
constexpr std::string_view EXPORTING_DRIVER = "usbip-host";

UsbSpeed speed_of(sys::UsbSpeed speed) {
  switch (speed) {
  case sys::UsbSpeed::Unknown:
    return UsbSpeed::Unknown;
  case sys::UsbSpeed::Low:
    return UsbSpeed::Low;
  case sys::UsbSpeed::Full:
    return UsbSpeed::Full;
  case sys::UsbSpeed::High:
    return UsbSpeed::High;
  case sys::UsbSpeed::Wireless:
    return UsbSpeed::Wireless;
  case sys::UsbSpeed::Super:
    return UsbSpeed::Super;
  case sys::UsbSpeed::SuperPlus:
    return UsbSpeed::SuperPlus;
  }
  return UsbSpeed::Unknown;
}

UsbDevice device_of(const sys::UsbDeviceInfo& info) {
  UsbDevice device;
  device.busid = info.busid;
  device.busnum = info.busnum;
  device.devnum = info.devnum;
  device.speed = speed_of(info.speed);
  device.vendor = info.vendor;
  device.product = info.product;
  device.bcd_device = info.bcd_device;
  device.device_class = info.device_class;
  device.device_subclass = info.device_subclass;
  device.device_protocol = info.device_protocol;
  device.configuration_value = info.configuration_value;
  device.configurations = info.configurations;
  for (const sys::UsbInterface& interface : info.interfaces) {
    device.interfaces.push_back(
        {interface.interface_class, interface.subclass, interface.protocol});
  }
  device.manufacturer = info.manufacturer;
  device.product_name = info.product_name;
  return device;
}

} // namespace

std::optional<UsbDevice> read_usb_device_info(const fs::path& root, const std::string& name) {
  std::optional<sys::UsbDeviceInfo> info = sys::read_usb_device(root, name);
  if (!info) {
    return std::nullopt;
  }
  UsbDevice device = device_of(*info);
  const bool hub = device.device_class == HUB_CLASS ||
                   std::ranges::any_of(device.interfaces, [](const UsbInterface& interface) {
                     return interface.interface_class == HUB_CLASS;
                   });
  if (hub) {
    device.state.value = UsbShareState::Unshareable{std::string(USB_IS_A_HUB)};
  } else if (info->isochronous) {
    device.state.value = UsbShareState::Unshareable{std::string(USB_IS_ISOCHRONOUS)};
  } else if (info->driver == EXPORTING_DRIVER) {
    device.state.value = UsbShareState::InUse{};
  }
  return device;
}

std::vector<UsbDevice> list_usb_device_dirs(const fs::path& root) {
  const std::function<std::optional<UsbDevice>(const fs::path&)> read_info =
      [&root](const fs::path& folder) {
        return read_usb_device_info(root, folder.filename().string());
      };
  std::vector<UsbDevice> devices = collect_usb_devices<UsbDevice>(
      sys::usb_device_entry_names(root), sys::usb_devices_folder(root), read_info);
  std::ranges::stable_sort(devices, {}, &UsbDevice::busid);
  if (devices.size() > MAX_USB_DEVICES) {
    devices.resize(MAX_USB_DEVICES);
  }
  return devices;
}

std::string usb_ids_text(const UsbDevice& device) {
  return usb_selector_text(UsbId{device.vendor, device.product});
}

std::string usb_device_label(const UsbDevice& device) {
  if (device.manufacturer && device.product_name) {
    return *device.manufacturer + " " + *device.product_name;
  }
  if (device.manufacturer || device.product_name) {
    return device.manufacturer ? *device.manufacturer : *device.product_name;
  }
  return usb_ids_text(device);
}

std::string usb_share_state_text(const UsbShareState& state) {
  if (std::holds_alternative<UsbShareState::Shared>(state.value)) {
    return "shared";
  }
  if (std::holds_alternative<UsbShareState::NotShared>(state.value)) {
    return "not shared";
  }
  if (const auto* unshareable = std::get_if<UsbShareState::Unshareable>(&state.value)) {
    return "cannot be shared: " + unshareable->reason;
  }
  return "in use";
}

bool usb_entry_matches(const UsbSelector& entry, const UsbDevice& device) {
  if (const auto* id = std::get_if<UsbId>(&entry)) {
    return id->vendor == device.vendor && id->product == device.product;
  }
  return std::get<UsbBusId>(entry).path == device.busid;
}

std::vector<std::string> usb_list_lines(std::vector<UsbDevice> devices,
                                        const std::vector<UsbSelector>& entries,
                                        std::string_view system_piece) {
  std::vector<std::string> lines;
  if (devices.empty()) {
    lines.emplace_back(USB_NONE_SEEN);
  }
  for (UsbDevice& device : devices) {
    const bool named = std::ranges::any_of(
        entries, [&device](const UsbSelector& entry) { return usb_entry_matches(entry, device); });
    if (named && std::holds_alternative<UsbShareState::NotShared>(device.state.value)) {
      device.state.value = UsbShareState::Shared{};
    }
    const std::string ids = usb_ids_text(device);
    std::string line = device.busid + "  " + ids;
    if (const std::string label = usb_device_label(device); label != ids) {
      line += " " + label;
    }
    lines.push_back(fmt::format("{}  ({})", line, usb_share_state_text(device.state)));
  }
  if (entries.empty()) {
    lines.push_back(fmt::format(USB_NOTHING_SHARED, system_piece));
  } else {
    std::vector<std::string> written;
    for (const UsbSelector& entry : entries) {
      written.push_back(usb_selector_text(entry));
    }
    lines.push_back(fmt::format(USB_SHARED_LIST, fmt::join(written, ", ")));
  }
  return lines;
}

} // namespace quorvel::agent
