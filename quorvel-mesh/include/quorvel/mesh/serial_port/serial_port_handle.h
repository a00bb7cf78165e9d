#pragma once
// One way to use a serial port of this computer, whoever serves it: the app's local port and
// the agent's lent ports both go through `SerialPortHandle`. The system's ports come from the
// serial-port library; tests and other kinds of port (a pseudo-terminal) bring their own handle.
// A handle is used by one reading and one writing thread at once.

#include "quorvel/proto/device_messages.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::uint32_t MIN_SERIAL_SPEED = 50;
inline constexpr std::uint32_t MAX_SERIAL_SPEED = 12'000'000;
// "{}" are the speed, MIN_SERIAL_SPEED and MAX_SERIAL_SPEED.
inline constexpr std::string_view SERIAL_SPEED_FORMAT = "speed {} is not between {} and {}";
// "{}" is the number given.
inline constexpr std::string_view DATA_BITS_FORMAT = "{} data bits: use 5 to 8";
inline constexpr std::string_view STOP_BITS_FORMAT = "{} stop bits: use 1 or 2";

// The checks of settings before anything is opened, in this order: the speed, the data bits,
// the stop bits. Fails with kind InvalidInput and the first check's text.
base::Result<void> check_serial_settings(const proto::SerialSettings& settings);

// "9600 8N1", "115200 7E2 rtscts", "300 5O1 xonxoff": the speed, the frame and the flow
// control as people write them, for pages, logs and audit records.
std::string serial_settings_text(const proto::SerialSettings& settings);

// The port's input lines.
struct SerialSignals {
  bool cts = false;
  bool dsr = false;
  bool cd = false;
  bool ri = false;
  friend bool operator==(const SerialSignals&, const SerialSignals&) = default;
};

class SerialPortHandle {
public:
  virtual ~SerialPortHandle() = default;
  // What arrives within `limit`, up to the buffer's size; 0 when nothing came.
  virtual base::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                         std::chrono::milliseconds limit) = 0;
  // What the port took within `limit`; 0 when it took nothing, as when it would block.
  virtual base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                          std::chrono::milliseconds limit) = 0;
  // Speed, data bits, parity, stop bits and flow control, in that order; stops at the first
  // that the port refuses.
  virtual base::Result<void> apply_settings(const proto::SerialSettings& settings) = 0;
  // The speed the port is set to now.
  virtual base::Result<std::uint32_t> speed() = 0;
  virtual base::Result<void> set_dtr(bool on) = 0;
  virtual base::Result<void> set_rts(bool on) = 0;
  // Starts (true) or ends a break condition on the line.
  virtual base::Result<void> set_break(bool on) = 0;
  // Fails on a port without modem lines, such as a pseudo-terminal.
  virtual base::Result<SerialSignals> signals() = 0;
  // Waits until what was written has left; a port that cannot tell has nothing to wait for.
  virtual base::Result<void> flush() { return base::ok(); }
};

// Opens the system's port `path` with `settings` (checked first: kind InvalidInput with the
// check's text), leaving its output lines as they are. The library's failures are kind Io,
// NotFound or PermissionDenied with its message.
base::Result<std::shared_ptr<SerialPortHandle>>
open_system_serial_port(const std::string& path, const proto::SerialSettings& settings);

// Opens `path` through termios, as `open_system_serial_port` does through the library: for the
// ports the library does not know, such as a pseudo-terminal, which has no modem lines.
base::Result<std::shared_ptr<SerialPortHandle>>
open_termios_serial_port(const std::string& path, const proto::SerialSettings& settings);

// The system's serial ports as the library enumerates them, in its order; a failed enumeration
// gives none. USB ports are `Usb` with their ids and texts, the board's own `Builtin`.
std::vector<proto::SerialPortInfo> list_system_serial_ports();

} // namespace quorvel::mesh
