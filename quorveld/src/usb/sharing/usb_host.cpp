#include "quorvel/agent/usb/sharing/usb_host.h"

#include <fmt/format.h>

namespace quorvel::agent {

std::string System::describe() const {
  return fmt::format("System({})", root_.string());
}

std::vector<UsbDevice> System::list_devices() const {
  return list_usb_device_dirs(root_);
}

base::Result<sys::LentUsbDevice> System::take_device(std::string_view busid) const {
  return sys::lend_usb_device(root_, busid);
}

} // namespace quorvel::agent
