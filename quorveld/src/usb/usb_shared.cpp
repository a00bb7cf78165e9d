#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/sys/state_file.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::agent {

std::string usb_selector_text(const UsbSelector& selector) {
  if (const auto* id = std::get_if<UsbId>(&selector)) {
    return fmt::format("{:04x}:{:04x}", id->vendor, id->product);
  }
  return std::get<UsbBusId>(selector).path;
}

std::vector<UsbSelector> read_usb_shared_file(const std::filesystem::path& path) {
  auto content = sys::read_file(path);
  if (!content) {
    return {};
  }
  return parse_usb_shared_text(std::string(content->begin(), content->end()));
}

base::Result<void> write_usb_shared_file(const std::filesystem::path& path,
                                         const std::vector<UsbSelector>& entries) {
  std::string text = std::string(USB_SHARED_HEADER) + "\n";
  for (const UsbSelector& entry : entries) {
    text += usb_selector_text(entry) + "\n";
  }
  // `usb share` may be the first command to write into the state folder.
  if (auto created = create_state_folder(path.parent_path()); !created) {
    return created.error();
  }
  // The file is small and read whole; a crash-safe replacement keeps a reader from a torn one.
  return sys::write_state_file(path, base::as_bytes(text), sys::FileSecrecy::Plain);
}

base::Result<std::vector<std::string>> share_usb_device(const std::filesystem::path& state_folder,
                                                        const UsbSelector& device) {
  const std::filesystem::path path = state_folder / USB_SHARED_FILE;
  std::vector<UsbSelector> entries = read_usb_shared_file(path);
  const std::string text = usb_selector_text(device);
  std::vector<std::string> lines;
  if (std::ranges::find(entries, device) != entries.end()) {
    lines.push_back(fmt::format(USB_SHARED_ALREADY, text));
  } else {
    entries.push_back(device);
    if (auto written = write_usb_shared_file(path, entries); !written) {
      return written.error();
    }
    lines.push_back(fmt::format(USB_NOW_SHARED, text));
  }
  lines.emplace_back(USB_PERMISSION_NOTE);
  return lines;
}

base::Result<std::string> unshare_usb_device(const std::filesystem::path& state_folder,
                                             const UsbSelector& device) {
  const std::filesystem::path path = state_folder / USB_SHARED_FILE;
  std::vector<UsbSelector> entries = read_usb_shared_file(path);
  const std::string text = usb_selector_text(device);
  if (std::erase(entries, device) == 0) {
    return base::Error::of_kind(base::ErrorKind::NotFound, USB_NOT_SHARED, text);
  }
  if (auto written = write_usb_shared_file(path, entries); !written) {
    return written.error();
  }
  return fmt::format(USB_NO_LONGER_SHARED, text);
}

} // namespace quorvel::agent
