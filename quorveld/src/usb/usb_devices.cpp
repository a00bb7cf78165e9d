#include "quorvel/agent/usb/usb_devices.h"

#include "quorvel/agent/printing/printed_texts.h"
#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t HUB_CLASS = 9;
constexpr std::string_view EXPORTING_DRIVER = "usbip-host";

// A file's text trimmed of white space; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || replace_invalid_utf8(text) != text) {
    return std::nullopt;
  }
  return std::string(proto::trim_white_space(text));
}

// The usual unsigned reading: digits only after an optional "+", no overflow.
template <class Number> std::optional<Number> parse_number(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  Number value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

template <class Number>
std::optional<Number> number_attribute(const fs::path& folder, const char* name, int base) {
  std::optional<std::string> text = read_attribute(folder / name);
  if (!text) {
    return std::nullopt;
  }
  return parse_number<Number>(*text, base);
}

// A descriptor field that counts as 0 when it is missing or does not read.
std::uint8_t hex8_attribute(const fs::path& folder, const char* name) {
  return number_attribute<std::uint8_t>(folder, name, 16).value_or(0);
}

std::uint8_t decimal8_attribute(const fs::path& folder, const char* name) {
  return number_attribute<std::uint8_t>(folder, name, 10).value_or(0);
}

// The first MAX_USB_TEXT_CHARS characters; none for an empty text.
std::optional<std::string> text_attribute(const fs::path& folder, const char* name) {
  std::optional<std::string> text = read_attribute(folder / name);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < MAX_USB_TEXT_CHARS && at < text->size(); ++chars) {
    (void)base::next_code_point(*text, at);
  }
  text->resize(at);
  return text;
}

UsbSpeed speed_of(std::string_view text) {
  struct Named {
    std::string_view text;
    UsbSpeed speed;
  };
  static constexpr Named SPEEDS[] = {
      {"1.5", UsbSpeed::Low},           {"12", UsbSpeed::Full},    {"480", UsbSpeed::High},
      {"53.3-480", UsbSpeed::Wireless}, {"5000", UsbSpeed::Super}, {"10000", UsbSpeed::SuperPlus},
      {"20000", UsbSpeed::SuperPlus}};
  for (const Named& named : SPEEDS) {
    if (named.text == text) {
      return named.speed;
    }
  }
  return UsbSpeed::Unknown;
}

// The names of a folder's entries that are UTF-8; none for one that cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code failed;
  fs::directory_iterator entries(folder, failed);
  if (failed) {
    return names;
  }
  for (auto it = entries; it != fs::directory_iterator(); it.increment(failed)) {
    if (failed) {
      break;
    }
    std::string name = it->path().filename().string();
    if (replace_invalid_utf8(name) == name) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

bool is_isochronous(const fs::path& interface) {
  for (const std::string& name : entry_names(interface)) {
    if (name.size() > 2 && name.starts_with("ep_") &&
        read_attribute(interface / name / "type") == "Isoc") {
      return true;
    }
  }
  return false;
}

struct Interfaces {
  std::vector<UsbInterface> interfaces;
  bool isochronous = false;
};

Interfaces read_interfaces(const fs::path& device, const std::string& busid) {
  struct Numbered {
    std::uint8_t number;
    UsbInterface interface;
  };
  std::vector<Numbered> numbered;
  Interfaces read;
  const std::string prefix = busid + ":";
  for (const std::string& name : entry_names(device)) {
    if (!name.starts_with(prefix)) {
      continue;
    }
    const fs::path folder = device / name;
    numbered.push_back(
        {hex8_attribute(folder, "bInterfaceNumber"),
         {hex8_attribute(folder, "bInterfaceClass"), hex8_attribute(folder, "bInterfaceSubClass"),
          hex8_attribute(folder, "bInterfaceProtocol")}});
    read.isochronous = read.isochronous || is_isochronous(folder);
  }
  std::ranges::stable_sort(numbered, {}, &Numbered::number);
  for (const Numbered& one : numbered) {
    read.interfaces.push_back(one.interface);
  }
  return read;
}

fs::path devices_folder(const fs::path& root) {
  return root / "bus" / "usb" / "devices";
}

} // namespace

std::optional<UsbDevice> read_usb_device_info(const fs::path& root, const std::string& name) {
  const fs::path folder = devices_folder(root) / name;
  auto busnum = number_attribute<std::uint32_t>(folder, "busnum", 10);
  auto devnum = number_attribute<std::uint32_t>(folder, "devnum", 10);
  auto vendor = number_attribute<std::uint16_t>(folder, "idVendor", 16);
  auto product = number_attribute<std::uint16_t>(folder, "idProduct", 16);
  if (!busnum || !devnum || !vendor || !product) {
    return std::nullopt;
  }
  UsbDevice device;
  device.busid = name;
  device.busnum = *busnum;
  device.devnum = *devnum;
  device.speed = speed_of(read_attribute(folder / "speed").value_or(""));
  device.vendor = *vendor;
  device.product = *product;
  device.bcd_device = number_attribute<std::uint16_t>(folder, "bcdDevice", 16).value_or(0);
  device.device_class = hex8_attribute(folder, "bDeviceClass");
  device.device_subclass = hex8_attribute(folder, "bDeviceSubClass");
  device.device_protocol = hex8_attribute(folder, "bDeviceProtocol");
  device.configuration_value = decimal8_attribute(folder, "bConfigurationValue");
  device.configurations = decimal8_attribute(folder, "bNumConfigurations");
  device.manufacturer = text_attribute(folder, "manufacturer");
  device.product_name = text_attribute(folder, "product");
  Interfaces interfaces = read_interfaces(folder, name);
  device.interfaces = std::move(interfaces.interfaces);

  std::error_code no_driver;
  const fs::path driver = fs::read_symlink(folder / "driver", no_driver);
  const bool hub = device.device_class == HUB_CLASS ||
                   std::ranges::any_of(device.interfaces, [](const UsbInterface& interface) {
                     return interface.interface_class == HUB_CLASS;
                   });
  if (hub) {
    device.state.value = UsbShareState::Unshareable{std::string(USB_IS_A_HUB)};
  } else if (interfaces.isochronous) {
    device.state.value = UsbShareState::Unshareable{std::string(USB_IS_ISOCHRONOUS)};
  } else if (!no_driver && driver.filename() == EXPORTING_DRIVER) {
    device.state.value = UsbShareState::InUse{};
  }
  return device;
}

std::vector<UsbDevice> list_usb_device_dirs(const fs::path& root) {
  const std::function<std::optional<UsbDevice>(const fs::path&)> read_info =
      [&root](const fs::path& folder) {
        return read_usb_device_info(root, folder.filename().string());
      };
  std::vector<UsbDevice> devices = collect_usb_devices<UsbDevice>(entry_names(devices_folder(root)),
                                                                  devices_folder(root), read_info);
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
