#pragma once
// The USB devices of this machine as sys reads them from the system's device tree below a root
// folder (USB_SYSTEM_ROOT on a running machine), with whether a device may be lent at all.
// Hubs and devices that stream in real time cannot be; one already bound to the "usbip-host"
// driver is in use.

#include "quorvel/agent/usb/usb_selector.h"

#include "quorvel/proto/usb_messages.h"

#include "quorvel/sys/usb_devices.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

using proto::UsbInterface;
using proto::UsbSpeed;
using sys::MAX_USB_TEXT_CHARS;
using sys::USB_SYSTEM_ROOT;

inline constexpr std::size_t MAX_USB_DEVICES = 256;
inline constexpr std::string_view USB_IS_A_HUB = "it is a hub";
inline constexpr std::string_view USB_IS_ISOCHRONOUS =
    "it streams in real time (isochronous), which does not work from far away";
inline constexpr std::string_view USB_NONE_SEEN = "no USB devices are seen here (Linux only)";
// "{}" is the written forms of the entries, joined by ", ".
inline constexpr std::string_view USB_SHARED_LIST = "shared: {}";
// "{}" is "--system " or nothing.
inline constexpr std::string_view USB_NOTHING_SHARED =
    "nothing is shared: `quorveld {}usb share 0403:6001`";

// What the device tree says of a device and what may be done with it, as peers are told.
using proto::UsbDevice;
using proto::UsbShareState;

// The devices below `root`/bus/usb/devices, sorted by bus id byte by byte, at most
// MAX_USB_DEVICES. Never fails: an unlistable folder is no device, an unreadable device is
// left out, a missing optional attribute takes its default (sys's `read_usb_device`). Blocks.
std::vector<UsbDevice> list_usb_device_dirs(const std::filesystem::path& root);

// One device by its entry name; none without readable `busnum`, `devnum`, `idVendor` and
// `idProduct`. Blocks.
std::optional<UsbDevice> read_usb_device_info(const std::filesystem::path& root,
                                              const std::string& name);

// "<vendor>:<product>" in four lower-case hexadecimal digits each.
std::string usb_ids_text(const UsbDevice& device);
// Manufacturer and product, those present, joined by a space; else the ids text.
std::string usb_device_label(const UsbDevice& device);
// "shared", "not shared", "cannot be shared: <reason>" or "in use".
std::string usb_share_state_text(const UsbShareState& state);
// Whether `entry` of the shared list names `device`: its ids, or its bus id.
bool usb_entry_matches(const UsbSelector& entry, const UsbDevice& device);

// What `usb list` prints: a line a device with its state (devices not marked otherwise and
// named by an entry are shared), "no devices" when there is none, then the shared entries or
// how to share one; `system_piece` is "--system " or nothing.
std::vector<std::string> usb_list_lines(std::vector<UsbDevice> devices,
                                        const std::vector<UsbSelector>& entries,
                                        std::string_view system_piece);

} // namespace quorvel::agent
