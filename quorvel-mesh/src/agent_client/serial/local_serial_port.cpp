#include "quorvel/mesh/agent_client/serial/local_serial_port.h"

#include "quorvel/mesh/serial_port/serial_device_pump.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto LOCAL_PORT_TUPLE = asio::as_tuple(asio::use_awaitable);

// What the port tells, for the session, until the port ends or the session lets go.
asio::awaitable<void> port_events_to_session(SerialEventChannel& events, LocalChannels channels) {
  std::optional<LineLevels> told;
  for (;;) {
    auto received = co_await events.async_receive(LOCAL_PORT_TUPLE);
    if (std::get<0>(received)) {
      co_return;
    }
    bool ends = false;
    using Event = std::optional<LocalEvent>;
    Event event = std::visit(base::Overloaded{
                                 [](SerialEvent::Data& data) -> Event {
                                   return LocalEvent{LocalEvent::Data{std::move(data.bytes)}};
                                 },
                                 [&told](const SerialEvent::Signals& signals) -> Event {
                                   const LineLevels levels{
                                       static_cast<std::uint8_t>(signals.signals.cts ? 1 : 0),
                                       static_cast<std::uint8_t>(signals.signals.dsr ? 1 : 0)};
                                   if (told == levels) {
                                     return std::nullopt;
                                   }
                                   told = levels;
                                   return LocalEvent{LocalEvent::Lines{levels}};
                                 },
                                 [](const SerialEvent::Speed& speed) -> Event {
                                   return LocalEvent{LocalEvent::Speed{speed.speed}};
                                 },
                                 [&ends](SerialEvent::Failed& failed) -> Event {
                                   ends = true;
                                   return LocalEvent{LocalEvent::Broken{std::move(failed.text)}};
                                 },
                                 [&ends](const SerialEvent::Stopped&) -> Event {
                                   ends = true;
                                   return std::nullopt;
                                 },
                             },
                             std::get<1>(received).value);
    if (event) {
      auto sending =
          co_await channels.events->async_send(error_code{}, std::move(*event), LOCAL_PORT_TUPLE);
      if (std::get<0>(sending)) {
        co_return;
      }
    }
    if (ends) {
      co_return;
    }
  }
}

// What the session asks of the port, until the session lets go or the port's writer ends.
asio::awaitable<void> session_commands_to_port(SerialCommandChannel& commands,
                                               LocalChannels channels) {
  for (;;) {
    auto received = co_await channels.commands->async_receive(LOCAL_PORT_TUPLE);
    if (std::get<0>(received)) {
      co_return;
    }
    SerialCommand command =
        std::visit(base::Overloaded{
                       [](LocalCommand::Data& data) {
                         return SerialCommand{SerialCommand::Data{std::move(data.bytes)}};
                       },
                       [](const LocalCommand::Lines& lines) {
                         return SerialCommand{
                             SerialCommand::Lines{lines.levels[0] != 0, lines.levels[1] != 0}};
                       },
                   },
                   std::get<1>(received).value);
    auto sending = co_await commands.async_send(error_code{}, std::move(command), LOCAL_PORT_TUPLE);
    if (std::get<0>(sending)) {
      co_return;
    }
  }
}

// Carries both ways until either ends; the pump goes with this task, its threads joined, so
// that none of them outlives the context the channels belong to.
asio::awaitable<base::Result<void>> carry_local_port(SerialDeviceChannels pumped,
                                                     LocalChannels channels) {
  using namespace asio::experimental::awaitable_operators;
  // Named first: g++ 12 destroys twice what a co_await expression hands a coroutine by value.
  asio::awaitable<void> up = port_events_to_session(pumped.events(), channels);
  asio::awaitable<void> down = session_commands_to_port(pumped.commands(), channels);
  co_await (std::move(up) || std::move(down));
  co_return base::ok();
}

} // namespace

base::Result<LocalSerialPort> open_local_serial_port(const std::string& path,
                                                     const proto::SerialSettings& settings) {
  base::Result<std::shared_ptr<SerialPortHandle>> handle = open_system_serial_port(path, settings);
  if (!handle && check_serial_settings(settings)) {
    // The library knows only the ports the system lists; one end of a port pair made on this
    // computer is a pseudo-terminal, which opens through termios. Its failure tells less than
    // the library's.
    if (auto line = open_termios_serial_port(path, settings); line) {
      handle = std::move(line);
    }
  }
  if (!handle) {
    return handle.error();
  }
  return LocalSerialPort(std::move(*handle));
}

LocalSide pump_serial_port_stream(LocalSerialPort port, const asio::any_io_executor& executor) {
  LocalChannels channels = LocalChannels::make(executor);
  // Programs on this computer wait for their bytes however slowly the port takes them.
  SerialDeviceChannels pumped = pump_serial_device_stream(
      port.port(), {.line_reports = true, .speed_reports = true, .patient_writes = true}, executor);
  base::spawn(executor, "carrying a local serial port",
              carry_local_port(std::move(pumped), channels), [](base::Result<void>) {});
  return LocalSide(std::move(channels));
}

} // namespace quorvel::mesh
