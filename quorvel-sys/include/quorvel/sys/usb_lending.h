#pragma once
// Lending a USB device of this machine to a peer through the kernel's USB/IP host driver
// ("usbip-host"): the device leaves its own driver, the host driver takes it, and the kernel
// carries its traffic over a stream socket, whose other end the caller relays to the peer.
// Below a root folder (USB_SYSTEM_ROOT on a running machine; a scratch tree in tests):
//
//     take                                           give back (every step, first failure kept)
//     bus/usb/drivers/usbip-host/match_busid  add B   devices/B/usbip_sockfd          -1
//     bus/usb/devices/B/driver/unbind         B       drivers/usbip-host/unbind       B
//     bus/usb/drivers/usbip-host/bind         B       drivers/usbip-host/match_busid  del B
//     bus/usb/devices/B/usbip_sockfd          fd      bus/usb/drivers_probe           B
//
// The kernel's end of the socket pair is handed by its descriptor number and closed here. A
// local socket pair is tried first, a loopback TCP pair when the kernel refuses it.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view USB_LENDING_UNAVAILABLE =
    "lending USB devices is not available on this system: the usbip-host kernel module is not "
    "loaded";
inline constexpr std::string_view USB_NOT_A_BUS_ID = "{} is not a USB bus ID";

// Writes `text` to the attribute file `path` of the device tree.
using UsbTreeWrite =
    std::function<base::Result<void>(const std::filesystem::path& path, std::string_view text)>;
base::Result<void> write_usb_tree_attribute(const std::filesystem::path& path,
                                            std::string_view text);

// A lent device; destroying it gives the device back (see above). Blocks.
class UsbDeviceHold {
public:
  UsbDeviceHold(std::filesystem::path root, std::string busid, UsbTreeWrite write);
  UsbDeviceHold(const UsbDeviceHold&) = delete;
  UsbDeviceHold& operator=(const UsbDeviceHold&) = delete;
  ~UsbDeviceHold();

  // Gives the device back now; the first failing step's error, after every step ran. Later
  // calls and the destructor do nothing.
  base::Result<void> give_back();

private:
  const std::filesystem::path root_;
  const std::string busid_;
  const UsbTreeWrite write_;
  bool given_back_ = false;
};

// What the stream socket of a lent device is.
enum class UsbStreamKind { Local, LoopbackTcp };

struct LentUsbDevice {
  // Connected to the kernel's end: the device's traffic in both directions.
  FileDescriptor stream;
  UsbStreamKind kind = UsbStreamKind::Local;
  std::unique_ptr<UsbDeviceHold> hold;
};

// Lends the device `busid` below `root` (see above). Fails with kind InvalidInput for a name
// that is no bus ID (no path is formed of it), with USB_LENDING_UNAVAILABLE (kind Unsupported)
// without the host driver's folder, and with the failing step's error otherwise, after giving
// back what was taken. Blocks.
base::Result<LentUsbDevice> lend_usb_device(const std::filesystem::path& root,
                                            std::string_view busid,
                                            UsbTreeWrite write = write_usb_tree_attribute);

} // namespace quorvel::sys
