#include "quorvel/mesh/agent_client/serial/local_serial_port.h"

#include "quorvel/mesh/agent_client/serial/serial_link.h"

#include <boost/asio/use_future.hpp>
#include <libserialport.h>

#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace quorvel::mesh {

struct LocalSerialPort::Port {
  explicit Port(sp_port* handle) : handle(handle) {}
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() {
    sp_close(handle);
    sp_free_port(handle);
  }

  sp_port* handle;
};

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

base::Error port_error() {
  char* text = sp_last_error_message();
  std::string message = text != nullptr ? text : "the serial port failed";
  sp_free_error_message(text);
  return base::Error(std::move(message), base::ErrorKind::Io);
}

bool failed(sp_return result) {
  return result < SP_OK;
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

// Hands `event` to the session, waiting while the channel is full. False once the session has
// let the side go.
bool send_event(const LocalChannels& channels, LocalEvent event) {
  if (channels.stop->load()) {
    return false;
  }
  LocalEventChannel& events = *channels.events;
  try {
    events.async_send(error_code{}, std::move(event), asio::use_future).get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<LineLevels> input_lines(sp_port* port) {
  sp_signal signals{};
  if (failed(sp_get_signals(port, &signals))) {
    // A port without modem lines (a pseudo-terminal) has no levels to tell.
    return std::nullopt;
  }
  return LineLevels{static_cast<std::uint8_t>((signals & SP_SIG_CTS) != 0 ? 1 : 0),
                    static_cast<std::uint8_t>((signals & SP_SIG_DSR) != 0 ? 1 : 0)};
}

std::optional<std::uint32_t> port_speed(sp_port* port) {
  sp_port_config* config = nullptr;
  if (failed(sp_new_config(&config))) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> speed;
  int baud = 0;
  if (!failed(sp_get_config(port, config)) && !failed(sp_get_config_baudrate(config, &baud)) &&
      baud > 0) {
    speed = static_cast<std::uint32_t>(baud);
  }
  sp_free_config(config);
  return speed;
}

void read_port(std::shared_ptr<LocalSerialPort::Port> port, LocalChannels channels) {
  std::array<std::uint8_t, SERIAL_READ_BYTES> buffer{};
  std::optional<LineLevels> lines = input_lines(port->handle);
  std::optional<std::uint32_t> speed = port_speed(port->handle);
  auto next_poll = std::chrono::steady_clock::now() + LINE_POLL_INTERVAL;
  while (!channels.stop->load()) {
    const sp_return got = sp_blocking_read(port->handle, buffer.data(), buffer.size(),
                                           static_cast<unsigned>(SERIAL_IO_TIME_LIMIT.count()));
    if (failed(got)) {
      base::Error error = port_error();
      if (error.message().find("nterrupted") != std::string::npos) {
        continue;
      }
      (void)send_event(channels, {LocalEvent::Broken{error.message()}});
      break;
    }
    if (got > 0 && !send_event(channels, {LocalEvent::Data{
                                             base::Bytes(buffer.begin(), buffer.begin() + got)}})) {
      break;
    }
    if (std::chrono::steady_clock::now() < next_poll) {
      continue;
    }
    next_poll = std::chrono::steady_clock::now() + LINE_POLL_INTERVAL;
    if (auto now = input_lines(port->handle); now && now != lines) {
      lines = now;
      if (!send_event(channels, {LocalEvent::Lines{*now}})) {
        break;
      }
    }
    if (auto now = port_speed(port->handle); now && now != speed) {
      speed = now;
      if (!send_event(channels, {LocalEvent::Speed{*now}})) {
        break;
      }
    }
  }
}

void write_port(std::shared_ptr<LocalSerialPort::Port> port, LocalChannels channels) {
  while (!channels.stop->load()) {
    LocalCommand command;
    try {
      command = channels.commands->async_receive(asio::use_future).get();
    } catch (const std::exception&) {
      break;
    }
    if (auto* data = std::get_if<LocalCommand::Data>(&command.value)) {
      // A write that takes longer than the limit drops the rest, as a port without a reader
      // would; the session must not wait on it.
      (void)sp_blocking_write(port->handle, data->bytes.data(), data->bytes.size(),
                              static_cast<unsigned>(SERIAL_IO_TIME_LIMIT.count()));
    } else {
      const LineLevels& levels = std::get<LocalCommand::Lines>(command.value).levels;
      (void)sp_set_dtr(port->handle, levels[0] != 0 ? SP_DTR_ON : SP_DTR_OFF);
      (void)sp_set_rts(port->handle, levels[1] != 0 ? SP_RTS_ON : SP_RTS_OFF);
    }
  }
}

} // namespace

base::Result<LocalSerialPort> open_local_serial_port(const std::string& path,
                                                     const proto::SerialSettings& settings) {
  if (auto checked = check_serial_settings(settings); !checked) {
    return checked.error();
  }
  sp_port* handle = nullptr;
  if (failed(sp_get_port_by_name(path.c_str(), &handle))) {
    return port_error();
  }
  if (failed(sp_open(handle, SP_MODE_READ_WRITE))) {
    base::Error error = port_error();
    sp_free_port(handle);
    return error;
  }
  auto port = std::make_shared<LocalSerialPort::Port>(handle);
  if (failed(sp_set_baudrate(handle, static_cast<int>(settings.speed))) ||
      failed(sp_set_bits(handle, settings.data_bits)) ||
      failed(sp_set_parity(handle, parity_of(settings.parity))) ||
      failed(sp_set_stopbits(handle, settings.stop_bits)) ||
      failed(sp_set_flowcontrol(handle, flow_of(settings.flow_control)))) {
    return port_error();
  }
  return LocalSerialPort(std::move(port));
}

LocalSide pump_serial_port_stream(LocalSerialPort port, const asio::any_io_executor& executor) {
  LocalChannels channels = LocalChannels::make(executor);
  // Detached: each thread holds the port and the channels, and ends at its next check of the
  // stop flag or when its channel closes; the port closes with the last of them.
  std::thread(read_port, port.port(), channels).detach();
  std::thread(write_port, port.port(), channels).detach();
  return LocalSide(std::move(channels));
}

} // namespace quorvel::mesh
