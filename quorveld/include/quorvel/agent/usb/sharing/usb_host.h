#pragma once
// Where the USB sharing service gets its devices from: the machine's device tree, and the
// kernel's USB/IP host driver that lends a device (sys's usb_lending.h). Tests stand in with
// hosts of their own. Every operation blocks; callers run them on blocking threads, several at
// once.

#include "quorvel/agent/usb/usb_devices.h"

#include "quorvel/sys/usb_lending.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

class UsbHost {
public:
  virtual ~UsbHost() = default;
  // For logs: what the host is and where it reads.
  virtual std::string describe() const = 0;
  // Never fails: what cannot be read is left out.
  virtual std::vector<UsbDevice> list_devices() const = 0;
  // The device's traffic as a connected stream socket, and the hold whose end gives it back.
  virtual base::Result<sys::LentUsbDevice> take_device(std::string_view busid) const = 0;
};

// The machine's own devices below `root` (USB_SYSTEM_ROOT on a running machine).
class System final : public UsbHost {
public:
  explicit System(std::filesystem::path root) : root_(std::move(root)) {}
  std::string describe() const override;
  std::vector<UsbDevice> list_devices() const override;
  base::Result<sys::LentUsbDevice> take_device(std::string_view busid) const override;

private:
  const std::filesystem::path root_;
};

} // namespace quorvel::agent
