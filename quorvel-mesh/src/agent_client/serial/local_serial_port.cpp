#include "quorvel/mesh/agent_client/serial/local_serial_port.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/base/overloaded.h"

#include <boost/asio/use_future.hpp>

#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace quorvel::mesh {

struct LocalSerialPort::Port {
  std::shared_ptr<SerialPortHandle> handle;
};

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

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

std::optional<LineLevels> input_lines(SerialPortHandle& port) {
  // A port without modem lines (a pseudo-terminal) has no levels to tell.
  base::Result<SerialSignals> signals = port.signals();
  if (!signals) {
    return std::nullopt;
  }
  return LineLevels{static_cast<std::uint8_t>(signals->cts ? 1 : 0),
                    static_cast<std::uint8_t>(signals->dsr ? 1 : 0)};
}

std::optional<std::uint32_t> port_speed(SerialPortHandle& port) {
  base::Result<std::uint32_t> speed = port.speed();
  if (!speed || *speed == 0) {
    return std::nullopt;
  }
  return *speed;
}

void read_port(std::shared_ptr<LocalSerialPort::Port> port, LocalChannels channels) {
  std::array<std::uint8_t, SERIAL_READ_BYTES> buffer{};
  SerialPortHandle& handle = *port->handle;
  std::optional<LineLevels> lines = input_lines(handle);
  std::optional<std::uint32_t> speed = port_speed(handle);
  auto next_poll = std::chrono::steady_clock::now() + LINE_POLL_INTERVAL;
  while (!channels.stop->load()) {
    base::Result<std::size_t> got = handle.read(buffer, SERIAL_IO_TIME_LIMIT);
    if (!got) {
      (void)send_event(channels, {LocalEvent::Broken{got.error().message()}});
      break;
    }
    if (*got > 0 &&
        !send_event(channels, {LocalEvent::Data{base::Bytes(
                                  buffer.begin(), buffer.begin() + static_cast<long>(*got))}})) {
      break;
    }
    if (std::chrono::steady_clock::now() < next_poll) {
      continue;
    }
    next_poll = std::chrono::steady_clock::now() + LINE_POLL_INTERVAL;
    if (auto now = input_lines(handle); now && now != lines) {
      lines = now;
      if (!send_event(channels, {LocalEvent::Lines{*now}})) {
        break;
      }
    }
    if (auto now = port_speed(handle); now && now != speed) {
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
    std::visit(base::Overloaded{
                   [&](const LocalCommand::Data& data) {
                     // A write that takes longer than the limit drops the rest, as a port
                     // without a reader would; the session must not wait on it.
                     (void)port->handle->write(data.bytes, SERIAL_IO_TIME_LIMIT);
                   },
                   [&](const LocalCommand::Lines& lines) {
                     (void)port->handle->set_dtr(lines.levels[0] != 0);
                     (void)port->handle->set_rts(lines.levels[1] != 0);
                   },
               },
               command.value);
  }
}

} // namespace

base::Result<LocalSerialPort> open_local_serial_port(const std::string& path,
                                                     const proto::SerialSettings& settings) {
  base::Result<std::shared_ptr<SerialPortHandle>> handle = open_system_serial_port(path, settings);
  if (!handle) {
    return handle.error();
  }
  return LocalSerialPort(std::make_shared<LocalSerialPort::Port>(std::move(*handle)));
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
