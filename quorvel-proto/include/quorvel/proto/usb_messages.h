#pragma once
// The messages of `quorvel/usb/1`, on which a device lists a machine's USB devices or takes
// one over. One bidirectional stream per connection: the device writes one `UsbRequest` frame,
// the machine answers with one `UsbReply` frame; after `Taken` the stream carries the device's
// traffic as raw bytes both ways. Wire layouts, fields in order, enums as their variant index:
//
//     UsbRequest     0 List | 1 Take busid text
//     UsbReply       0 DeviceList [UsbDevice] | 1 Taken UsbDevice | 2 Refused text
//     UsbDevice      busid text, busnum u32, devnum u32, speed UsbSpeed, vendor u16,
//                    product u16, bcd_device u16, device_class u8, device_subclass u8,
//                    device_protocol u8, configuration_value u8, configurations u8,
//                    interfaces [UsbInterface], manufacturer text?, product_name text?,
//                    state UsbShareState
//     UsbInterface   interface_class u8, subclass u8, protocol u8
//     UsbSpeed       0 Unknown | 1 Low | 2 Full | 3 High | 4 Wireless | 5 Super | 6 SuperPlus
//     UsbShareState  0 Shared | 1 NotShared | 2 Unshareable reason text | 3 InUse

#include "quorvel/proto/codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The largest request frame a machine reads.
inline constexpr std::size_t USB_REQUEST_LIMIT = 262144;

enum class UsbSpeed { Unknown, Low, Full, High, Wireless, Super, SuperPlus };
constexpr std::uint32_t variant_count(UsbSpeed) {
  return 7;
}

struct UsbInterface {
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  friend bool operator==(const UsbInterface&, const UsbInterface&) = default;
};

struct UsbShareState {
  struct Shared {
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  struct NotShared {
    friend bool operator==(const NotShared&, const NotShared&) = default;
  };
  struct Unshareable {
    std::string reason;
    friend bool operator==(const Unshareable&, const Unshareable&) = default;
  };
  struct InUse {
    friend bool operator==(const InUse&, const InUse&) = default;
  };
  std::variant<Shared, NotShared, Unshareable, InUse> value;
  friend bool operator==(const UsbShareState&, const UsbShareState&) = default;
};

// One USB device (not an interface) of a machine, and what may be done with it.
struct UsbDevice {
  // The name of its entry in the system's device tree, a port path such as "1-1.2".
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
  std::optional<std::string> manufacturer;
  std::optional<std::string> product_name;
  UsbShareState state{UsbShareState::NotShared{}};
  friend bool operator==(const UsbDevice&, const UsbDevice&) = default;
};

struct UsbRequest {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  struct Take {
    std::string busid;
    friend bool operator==(const Take&, const Take&) = default;
  };
  std::variant<List, Take> value;
  friend bool operator==(const UsbRequest&, const UsbRequest&) = default;
};

struct UsbReply {
  struct DeviceList {
    std::vector<UsbDevice> devices;
    friend bool operator==(const DeviceList&, const DeviceList&) = default;
  };
  // The device now taken over; its traffic follows on the stream.
  struct Taken {
    UsbDevice device;
    friend bool operator==(const Taken&, const Taken&) = default;
  };
  struct Refused {
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<DeviceList, Taken, Refused> value;
  friend bool operator==(const UsbReply&, const UsbReply&) = default;
};

} // namespace quorvel::proto
