/*
 * Opens, configures and lists serial ports behind the SerialPortHandle interface. One
 * implementation drives libserialport and the other forwards to a TermiosPort. Both open functions
 * take the same path: check the settings, open the device, wrap it in a handle that owns it, apply
 * the settings and return the handle. Failures come back as a base::Error whose kind tells callers
 * what went wrong.
 */
#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/sys/termios_port.h"

#include <fmt/format.h>
#include <libserialport.h>

#include <cerrno>
#include <utility>

namespace quorvel::mesh {
namespace {

// The kind matters to the pump's writer, which logs InvalidInput and goes on but ends on other
// failures.
base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

// libserialport returns negative codes for errors; zero and above are success or a byte count.
bool failed(sp_return result) {
  return result < SP_OK;
}

// The library's last failure, with the kind its system error means.
base::Error port_error() {
  // The code is read first, before another call can change the system's last error. The message is
  // allocated by the library, so it is copied and then given back with sp_free_error_message.
  const int code = sp_last_error_code();
  char* text = sp_last_error_message();
  std::string message = text != nullptr ? text : "the serial port failed";
  sp_free_error_message(text);
  base::ErrorKind kind = base::ErrorKind::Io;
  // Errors outside these groups stay Io. A device that was unplugged can give ENODEV, for example,
  // which becomes NotFound.
  if (code == ENOENT || code == ENODEV || code == ENXIO) {
    kind = base::ErrorKind::NotFound;
  } else if (code == EACCES || code == EPERM) {
    kind = base::ErrorKind::PermissionDenied;
  } else if (code == EBUSY) {
    kind = base::ErrorKind::Busy;
  }
  return base::Error(std::move(message), kind);
}

base::Result<void> checked(sp_return result) {
  // The library's own refusals of a value carry no system error.
  if (result == SP_ERR_ARG || result == SP_ERR_SUPP) {
    return invalid("the serial port does not take this value");
  }
  // The two refusals above are negative as well, so this general test has to come after them.
  if (failed(result)) {
    return port_error();
  }
  return base::ok();
}

sp_parity parity_of(proto::Parity parity) {
  switch (parity) {
  case proto::Parity::None:
    return SP_PARITY_NONE;
  case proto::Parity::Odd:
    return SP_PARITY_ODD;
  case proto::Parity::Even:
    return SP_PARITY_EVEN;
  }
  // Reached only by a value outside the enumeration, which is then treated as no parity.
  return SP_PARITY_NONE;
}

sp_flowcontrol flow_of(proto::FlowControl flow) {
  switch (flow) {
  case proto::FlowControl::None:
    return SP_FLOWCONTROL_NONE;
  case proto::FlowControl::Software:
    return SP_FLOWCONTROL_XONXOFF;
  case proto::FlowControl::Hardware:
    return SP_FLOWCONTROL_RTSCTS;
  }
  return SP_FLOWCONTROL_NONE;
}

// The library gives a null pointer for a USB text that the device does not have; that becomes an
// empty optional, not an empty string.
std::optional<std::string> text_of(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// Owns an open sp_port from construction to destruction. Copying is deleted because two owners
// would close and free the same port twice.
class SystemSerialPort final : public SerialPortHandle {
public:
  explicit SystemSerialPort(sp_port* port) : port_(port) {}
  SystemSerialPort(const SystemSerialPort&) = delete;
  SystemSerialPort& operator=(const SystemSerialPort&) = delete;
  ~SystemSerialPort() override {
    // The port is closed before its structure is freed, since sp_close still needs it.
    sp_close(port_);
    sp_free_port(port_);
  }

  base::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                 std::chrono::milliseconds limit) override {
    // Waits until the buffer is full or the limit is over, and returns what has arrived by then,
    // possibly 0. The library takes a limit of zero as no limit at all, so callers must pass more
    // than zero.
    const sp_return got =
        sp_blocking_read(port_, buffer.data(), buffer.size(), static_cast<unsigned>(limit.count()));
    if (failed(got)) {
      // A signal that interrupts the wait is no fault of the port; it reads as 0 bytes and the
      // caller tries again.
      if (sp_last_error_code() == EINTR) {
        return std::size_t{0};
      }
      return port_error();
    }
    return static_cast<std::size_t>(got);
  }

  base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds limit) override {
    // When the limit runs out this returns the count taken so far, not an error, so the caller has
    // to send the rest. As with reading, a limit of zero would wait without end.
    const sp_return put =
        sp_blocking_write(port_, bytes.data(), bytes.size(), static_cast<unsigned>(limit.count()));
    if (failed(put)) {
      if (sp_last_error_code() == EINTR) {
        return std::size_t{0};
      }
      return port_error();
    }
    return static_cast<std::size_t>(put);
  }

  // Values are set one by one and the first refusal ends the call, so the ones set before it stay
  // on the port.
  base::Result<void> apply_settings(const proto::SerialSettings& settings) override {
    if (auto done = checked(sp_set_baudrate(port_, static_cast<int>(settings.speed))); !done) {
      return done;
    }
    if (auto done = checked(sp_set_bits(port_, settings.data_bits)); !done) {
      return done;
    }
    if (auto done = checked(sp_set_parity(port_, parity_of(settings.parity))); !done) {
      return done;
    }
    if (auto done = checked(sp_set_stopbits(port_, settings.stop_bits)); !done) {
      return done;
    }
    return checked(sp_set_flowcontrol(port_, flow_of(settings.flow_control)));
  }

  base::Result<std::uint32_t> speed() override {
    sp_port_config* config = nullptr;
    if (failed(sp_new_config(&config))) {
      return port_error();
    }
    int baud = 0;
    // The outcome is kept in `read` so that the configuration is freed on success and failure
    // alike.
    base::Result<void> read = checked(sp_get_config(port_, config));
    if (read) {
      read = checked(sp_get_config_baudrate(config, &baud));
    }
    sp_free_config(config);
    if (!read) {
      return read.error();
    }
    // The library reports a speed it cannot name as a negative number. That becomes 0, which the
    // pump's reader ignores.
    return static_cast<std::uint32_t>(baud > 0 ? baud : 0);
  }

  base::Result<void> set_dtr(bool on) override {
    return checked(sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF));
  }
  base::Result<void> set_rts(bool on) override {
    return checked(sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF));
  }
  // The break lasts until a second call with false ends it.
  base::Result<void> set_break(bool on) override {
    return checked(on ? sp_start_break(port_) : sp_end_break(port_));
  }

  base::Result<SerialSignals> signals() override {
    sp_signal signals{};
    if (failed(sp_get_signals(port_, &signals))) {
      return port_error();
    }
    // The fields are filled by position, so this order has to match the one in SerialSignals.
    return SerialSignals{(signals & SP_SIG_CTS) != 0, (signals & SP_SIG_DSR) != 0,
                         (signals & SP_SIG_DCD) != 0, (signals & SP_SIG_RI) != 0};
  }

  // Waits until the written bytes have been sent; unlike sp_flush, it discards nothing.
  base::Result<void> flush() override { return checked(sp_drain(port_)); }

private:
  sp_port* port_;
};

// Copies numbers as they are and maps the two enumerations by name, so neither side depends on the
// other's numeric values.
sys::TermiosLine termios_line_of(const proto::SerialSettings& settings) {
  sys::TermiosLine line;
  line.speed = settings.speed;
  line.data_bits = settings.data_bits;
  line.stop_bits = settings.stop_bits;
  switch (settings.parity) {
  case proto::Parity::None:
    line.parity = sys::TermiosLine::Parity::None;
    break;
  case proto::Parity::Odd:
    line.parity = sys::TermiosLine::Parity::Odd;
    break;
  case proto::Parity::Even:
    line.parity = sys::TermiosLine::Parity::Even;
    break;
  }
  switch (settings.flow_control) {
  case proto::FlowControl::None:
    line.flow = sys::TermiosLine::Flow::None;
    break;
  case proto::FlowControl::Software:
    line.flow = sys::TermiosLine::Flow::Software;
    break;
  case proto::FlowControl::Hardware:
    line.flow = sys::TermiosLine::Flow::Hardware;
    break;
  }
  return line;
}

// Adds no state to the TermiosPort it holds; the calls are passed on, with settings and signals
// converted between the two sets of types.
class TermiosSerialPort final : public SerialPortHandle {
public:
  explicit TermiosSerialPort(sys::TermiosPort port) : port_(std::move(port)) {}

  base::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                 std::chrono::milliseconds limit) override {
    return port_.read(buffer, limit);
  }
  base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds limit) override {
    return port_.write(bytes, limit);
  }
  base::Result<void> apply_settings(const proto::SerialSettings& settings) override {
    return port_.set_line(termios_line_of(settings));
  }
  base::Result<std::uint32_t> speed() override { return port_.speed(); }
  base::Result<void> set_dtr(bool on) override { return port_.set_dtr(on); }
  base::Result<void> set_rts(bool on) override { return port_.set_rts(on); }
  base::Result<void> set_break(bool on) override { return port_.set_break(on); }
  // A pseudo-terminal refuses to tell its lines: it has none.
  base::Result<SerialSignals> signals() override {
    base::Result<sys::TermiosLines> lines = port_.lines();
    if (!lines) {
      // The pump's reader takes this error as nothing to report and goes on reading.
      return lines.error();
    }
    return SerialSignals{lines->cts, lines->dsr, lines->cd, lines->ri};
  }
  base::Result<void> flush() override { return port_.drain(); }

private:
  sys::TermiosPort port_;
};

} // namespace

base::Result<std::shared_ptr<SerialPortHandle>>
open_termios_serial_port(const std::string& path, const proto::SerialSettings& settings) {
  // Checked before the device is opened, so wrong settings do not touch it.
  if (auto good = check_serial_settings(settings); !good) {
    return good.error();
  }
  base::Result<sys::TermiosPort> opened = sys::TermiosPort::open(path);
  if (!opened) {
    return opened.error();
  }
  auto handle = std::make_shared<TermiosSerialPort>(std::move(*opened));
  // On failure the handle is the only owner, so returning destroys it and the port with it.
  if (auto applied = handle->apply_settings(settings); !applied) {
    return applied.error();
  }
  return std::shared_ptr<SerialPortHandle>(std::move(handle));
}

// Reports the first value out of range, in the order speed, data bits, stop bits. Both limits of
// the speed are themselves allowed.
base::Result<void> check_serial_settings(const proto::SerialSettings& settings) {
  if (settings.speed < MIN_SERIAL_SPEED || settings.speed > MAX_SERIAL_SPEED) {
    // fmt::runtime turns off the compile-time check of the format, so the arguments must be kept
    // in step with the constant by hand.
    return invalid(fmt::format(fmt::runtime(SERIAL_SPEED_FORMAT), settings.speed, MIN_SERIAL_SPEED,
                               MAX_SERIAL_SPEED));
  }
  if (settings.data_bits < 5 || settings.data_bits > 8) {
    return invalid(fmt::format(fmt::runtime(DATA_BITS_FORMAT), settings.data_bits));
  }
  if (settings.stop_bits != 1 && settings.stop_bits != 2) {
    return invalid(fmt::format(fmt::runtime(STOP_BITS_FORMAT), settings.stop_bits));
  }
  return base::ok();
}

// Gives the usual short form, such as "115200 8N1" or "9600 7E1 rtscts". Without flow control
// `flow` stays empty and adds nothing.
std::string serial_settings_text(const proto::SerialSettings& settings) {
  char parity = 'N';
  switch (settings.parity) {
  case proto::Parity::None:
    parity = 'N';
    break;
  case proto::Parity::Odd:
    parity = 'O';
    break;
  case proto::Parity::Even:
    parity = 'E';
    break;
  }
  std::string_view flow;
  switch (settings.flow_control) {
  case proto::FlowControl::None:
    break;
  case proto::FlowControl::Software:
    flow = " xonxoff";
    break;
  case proto::FlowControl::Hardware:
    flow = " rtscts";
    break;
  }
  return fmt::format("{} {}{}{}{}", settings.speed, settings.data_bits, parity, settings.stop_bits,
                     flow);
}

base::Result<std::shared_ptr<SerialPortHandle>>
open_system_serial_port(const std::string& path, const proto::SerialSettings& settings) {
  if (auto good = check_serial_settings(settings); !good) {
    return good.error();
  }
  sp_port* port = nullptr;
  if (failed(sp_get_port_by_name(path.c_str(), &port))) {
    return port_error();
  }
  if (failed(sp_open(port, SP_MODE_READ_WRITE))) {
    // The error is taken before the port is freed, so that freeing cannot change it. No handle
    // owns the port yet, which is why it is freed by hand.
    base::Error error = port_error();
    sp_free_port(port);
    return error;
  }
  // From here the handle owns the port, and a failure to apply the settings closes and frees it
  // through the destructor.
  auto handle = std::make_shared<SystemSerialPort>(port);
  if (auto applied = handle->apply_settings(settings); !applied) {
    return applied.error();
  }
  return std::shared_ptr<SerialPortHandle>(std::move(handle));
}

std::vector<proto::SerialPortInfo> list_system_serial_ports() {
  std::vector<proto::SerialPortInfo> listed;
  sp_port** ports = nullptr;
  // A failure to list gives the same empty result as a machine without ports.
  if (failed(sp_list_ports(&ports))) {
    return listed;
  }
  // The library ends the array with a null pointer instead of giving a count.
  for (sp_port** at = ports; *at != nullptr; ++at) {
    sp_port* port = *at;
    proto::SerialPortInfo info;
    info.name = sp_get_port_name(port);
    // Stays in place for a transport that the switch does not know.
    info.kind.value = proto::SerialPortKind::Other{};
    switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
      proto::UsbSerialPort usb;
      int vid = 0;
      int pid = 0;
      // The ids can be missing even for a USB port; the fields then keep their initial values and
      // the port is still listed.
      if (!failed(sp_get_port_usb_vid_pid(port, &vid, &pid))) {
        usb.vid = static_cast<std::uint16_t>(vid);
        usb.pid = static_cast<std::uint16_t>(pid);
      }
      usb.manufacturer = text_of(sp_get_port_usb_manufacturer(port));
      usb.product = text_of(sp_get_port_usb_product(port));
      usb.serial_number = text_of(sp_get_port_usb_serial(port));
      info.kind.value = std::move(usb);
      break;
    }
    case SP_TRANSPORT_NATIVE:
      info.kind.value = proto::SerialPortKind::Builtin{};
      break;
    case SP_TRANSPORT_BLUETOOTH:
      info.kind.value = proto::SerialPortKind::Bluetooth{};
      break;
    }
    listed.push_back(std::move(info));
  }
  // Frees the ports along with the array, so the texts taken from them must be copied before this;
  // text_of does that for the USB texts.
  sp_free_port_list(ports);
  return listed;
}

} // namespace quorvel::mesh
