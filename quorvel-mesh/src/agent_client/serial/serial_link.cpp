/*
 * Connects a serial port on a remote device to a local side, which is either a local serial port
 * or a TCP listener. The opener prepares the local side first, then spawns the device session as a
 * coroutine on a strand and returns a SerialLink. Link and session share the status watch, the
 * counters, the stop signal and the ended flag through shared pointers, so neither has to outlive
 * the other. Stopping only asks the session to end and does not wait for it.
 */
#include "quorvel/mesh/agent_client/serial/serial_link.h"

#include "quorvel/mesh/agent_client/serial/device_session.h"
#include "quorvel/mesh/agent_client/serial/local_serial_port.h"
#include "quorvel/mesh/agent_client/serial/local_tcp_side.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

const base::log::Logger& serial_logger() {
  static const base::log::Logger logger{"quorvel_mesh::serial"};
  return logger;
}

} // namespace

SerialLink& SerialLink::operator=(SerialLink&& other) noexcept {
  if (this != &other) {
    // The session this link already holds must be asked to stop before its signal is overwritten;
    // afterwards this object could no longer reach it.
    stop();
    local_name_ = std::move(other.local_name_);
    status_ = std::move(other.status_);
    counters_ = std::move(other.counters_);
    executor_ = std::move(other.executor_);
    // Moving leaves the other link's pointer null, so its destructor returns early from stop() and
    // does not end the session that now belongs here.
    stop_ = std::move(other.stop_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

SerialLink::~SerialLink() {
  stop();
}

void SerialLink::stop() {
  if (!stop_) {
    // The posted lambda owns a copy of the signal pointer, so it may run after the SerialLink
    // itself is destroyed.
    return;
  }
  // The signal belongs to the session's strand; a stop after the session ended finds no
  // handler in its slot and does nothing.
  asio::post(executor_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
}

base::Result<SerialLink> open_device_serial_link(SerialLinkRequest request) {
  if (auto checked = check_serial_settings(request.settings); !checked) {
    return checked.error();
  }
  const asio::any_io_executor strand = asio::make_strand(request.node.runtime.executor);
  std::string local_name;
  bool is_serial = false;
  // Empty until one of the two visitors below succeeds; it is dereferenced only after the error
  // check that follows the visit.
  std::optional<LocalSide> local;
  base::Result<void> opened =
      std::visit(base::Overloaded{
                     [&](const LocalSerialPortSide& port) -> base::Result<void> {
                       base::Result<LocalSerialPort> serial =
                           open_local_serial_port(port.path, request.settings);
                       if (!serial) {
                         return std::move(serial.error())
                             .context(fmt::runtime(OPENING_LOCAL_PORT_FORMAT), port.path);
                       }
                       local.emplace(pump_serial_port_stream(std::move(*serial), strand));
                       local_name = port.path;
                       is_serial = true;
                       return base::ok();
                     },
                     [&](const LocalTcpSide& tcp) -> base::Result<void> {
                       const base::SocketAddress& address = tcp.address;
                       base::Result<asio::ip::tcp::acceptor> listener =
                           listen_local_tcp(strand, address);
                       if (!listener) {
                         return std::move(listener.error())
                             .context(fmt::runtime(LISTENING_ON_FORMAT), address.to_string());
                       }
                       if (!address.ip.unmapped().is_loopback()) {
                         serial_logger().warn(fmt::runtime(LOCAL_TCP_SIDE_EXPOSED_FORMAT),
                                              address.to_string());
                       }
                       // The name comes from the bound listener rather than from the request, and
                       // has to be read before the listener is moved into run_local_tcp_side.
                       local_name = local_tcp_address(*listener).to_string();
                       LocalChannels channels = LocalChannels::make(strand);
                       run_local_tcp_side(std::move(*listener), channels);
                       local.emplace(std::move(channels));
                       return base::ok();
                     },
                 },
                 request.local);
  if (!opened) {
    return std::move(opened.error());
  }

  auto status = std::make_shared<LinkStatusWatch>(strand);
  auto counters = std::make_shared<LinkCounters>();
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<bool>(false);
  DeviceSessionParams params{std::move(request.node),
                             std::move(request.key),
                             request.machine,
                             std::move(request.port),
                             request.settings,
                             std::move(*local),
                             is_serial,
                             status,
                             counters};
  // The completion handler holds the signal as well as the flag: the slot lives inside the signal,
  // so the signal must last until the session completes, even when the SerialLink is long gone. An
  // escaped exception is logged here and goes no further, and the flag is set on either path.
  asio::co_spawn(
      strand, run_device_session(std::move(params)),
      asio::bind_cancellation_slot(stop->slot(), [stop, ended](const std::exception_ptr& escaped) {
        if (escaped) {
          serial_logger().error("the device session ended with an exception");
        }
        *ended = true;
      }));
  return SerialLink(std::move(local_name), std::move(status), std::move(counters), strand,
                    std::move(stop), std::move(ended));
}

} // namespace quorvel::mesh
