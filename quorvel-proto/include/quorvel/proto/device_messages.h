#pragma once
// The messages of `quorvel/device/1`, on which a device uses a serial port of a machine as if it
// were plugged in locally. One bidirectional stream per port: the device writes one
// `DeviceRequest` frame, the machine answers with one `DeviceAnswer` frame, and after `Opened`
// both sides write `SerialMessage` frames until one of them ends the link. Wire layouts, fields
// in order, enums as their variant index:
//
//     SerialSettings  speed u32, data_bits u8 (raw byte), parity Parity,
//                     stop_bits u8 (raw byte), flow_control FlowControl
//     Parity          0 None | 1 Odd | 2 Even
//     FlowControl     0 None | 1 Software (XON/XOFF) | 2 Hardware (RTS/CTS)
//     DeviceRequest   0 ListPorts | 1 Open port text, settings SerialSettings
//     DeviceAnswer    0 Ports [SerialPortInfo] | 1 Opened | 2 Declined text
//     SerialPortInfo  name text, kind SerialPortKind
//     SerialPortKind  0 Usb vid u16, pid u16, manufacturer text?, product text?,
//                       serial_number text?
//                     1 Builtin | 2 Bluetooth | 3 Other
//     SerialMessage   0 Data bytes | 1 Settings SerialSettings | 2 Lines [2 raw bytes]
//                     3 Raw [1 raw byte] | 4 Status [4 raw bytes] | 5 End text
//
// Line levels are single bytes, 0 or 1; a reader takes any other byte as it comes.

#include "quorvel/proto/codec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The largest answer frame a device reads after its request.
inline constexpr std::size_t DEVICE_ANSWER_LIMIT = 65536;

enum class Parity { None, Odd, Even };
constexpr std::uint32_t variant_count(Parity) {
  return 3;
}

enum class FlowControl { None, Software, Hardware };
constexpr std::uint32_t variant_count(FlowControl) {
  return 3;
}

struct SerialSettings {
  // Bits per second.
  std::uint32_t speed = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
  FlowControl flow_control = FlowControl::None;

  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

// A port on USB, with what its device tells of itself.
// A port on USB, with what its device tells of itself; a text the system does not report is
// none, and the port is still of this kind.
struct UsbSerialPort {
  // The USB vendor and product ids.
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  friend bool operator==(const UsbSerialPort&, const UsbSerialPort&) = default;
};

// What kind of port a machine offers.
struct SerialPortKind {
  using Usb = UsbSerialPort;
  struct Builtin {
    friend bool operator==(const Builtin&, const Builtin&) = default;
  };
  struct Bluetooth {
    friend bool operator==(const Bluetooth&, const Bluetooth&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Usb, Builtin, Bluetooth, Other> value;

  friend bool operator==(const SerialPortKind&, const SerialPortKind&) = default;
};

struct SerialPortInfo {
  // The machine's name of the port.
  std::string name;
  SerialPortKind kind;
  friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

struct DeviceRequest {
  // The machine's serial ports.
  struct ListPorts {
    friend bool operator==(const ListPorts&, const ListPorts&) = default;
  };
  // Opens `port` with `settings`; the stream then carries `SerialMessage` frames.
  struct Open {
    std::string port;
    SerialSettings settings;
    friend bool operator==(const Open&, const Open&) = default;
  };

  std::variant<ListPorts, Open> value;

  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

struct DeviceAnswer {
  struct Ports {
    std::vector<SerialPortInfo> ports;
    friend bool operator==(const Ports&, const Ports&) = default;
  };
  struct Opened {
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  // Why the machine did not open the port, for people.
  struct Declined {
    std::string text;
    friend bool operator==(const Declined&, const Declined&) = default;
  };

  std::variant<Ports, Opened, Declined> value;

  friend bool operator==(const DeviceAnswer&, const DeviceAnswer&) = default;
};

struct SerialMessage {
  struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Settings {
    SerialSettings settings;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  // The sender's two output lines.
  struct Lines {
    std::array<std::uint8_t, 2> levels{};
    friend bool operator==(const Lines&, const Lines&) = default;
  };
  // From a device: 1 starts a break condition on the machine's port, 0 ends it. A device
  // drops one from the machine.
  struct Raw {
    std::uint8_t byte = 0;
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  // The sender's four input lines.
  struct Status {
    std::array<std::uint8_t, 4> levels{};
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Why the sender ends the link; may be empty.
  struct End {
    std::string reason;
    friend bool operator==(const End&, const End&) = default;
  };

  std::variant<Data, Settings, Lines, Raw, Status, End> value;

  friend bool operator==(const SerialMessage&, const SerialMessage&) = default;
};

} // namespace quorvel::proto
