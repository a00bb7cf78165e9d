#include "quorvel/sys/usb_devices.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace quorvel::sys {
namespace {

bool is_short_number(std::string_view text) {
  if (text.empty() || text.size() > 3) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

namespace fs = std::filesystem;

// A file's text trimmed of white space; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_attribute(const fs::path& file) {
  base::Result<base::Bytes> bytes = read_file(file);
  if (!bytes) {
    return std::nullopt;
  }
  const std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return std::string(base::trim_white_space(text));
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
    if (base::is_valid_utf8(name)) {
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

} // namespace

fs::path usb_devices_folder(const fs::path& root) {
  return root / "bus" / "usb" / "devices";
}

std::vector<std::string> usb_device_entry_names(const fs::path& root) {
  return entry_names(usb_devices_folder(root));
}

std::optional<UsbDeviceInfo> read_usb_device(const fs::path& root, const std::string& name) {
  const fs::path folder = usb_devices_folder(root) / name;
  auto busnum = number_attribute<std::uint32_t>(folder, "busnum", 10);
  auto devnum = number_attribute<std::uint32_t>(folder, "devnum", 10);
  auto vendor = number_attribute<std::uint16_t>(folder, "idVendor", 16);
  auto product = number_attribute<std::uint16_t>(folder, "idProduct", 16);
  if (!busnum || !devnum || !vendor || !product) {
    return std::nullopt;
  }
  UsbDeviceInfo device;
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
  device.isochronous = interfaces.isochronous;
  std::error_code no_driver;
  const fs::path driver = fs::read_symlink(folder / "driver", no_driver);
  if (!no_driver) {
    device.driver = driver.filename().string();
  }
  return device;
}

bool is_usb_port_path_name(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() > MAX_USB_PORT_PATH_LEN ||
      !is_short_number(name.substr(0, dash))) {
    return false;
  }
  std::string_view ports = name.substr(dash + 1);
  for (;;) {
    const std::size_t dot = ports.find('.');
    if (!is_short_number(ports.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    ports.remove_prefix(dot + 1);
  }
}

} // namespace quorvel::sys
