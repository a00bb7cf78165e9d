#pragma once
// The serial port kind of a serial link's local side: a port of this computer (a real one, or
// one end of a pseudo-terminal or virtual port pair), on the same pump as the ports the agent
// lends (serial_port/serial_device_pump.h).
//
// What the port receives goes to the session as `LocalEvent::Data`, its input line levels
// (clear-to-send, data-set-ready) as `Lines` when they changed (the first look always tells
// them) and its speed as `Speed` when it changed; a failure of the port is `Broken`.
// `LocalCommand::Data` is written whole, however long the port makes it wait, and `Lines` sets
// its data-terminal-ready and request-to-send lines. Letting the local side go ends the pump's
// threads and waits for them on the executor, so none outlives the runtime that runs the
// session.

#include "quorvel/mesh/agent_client/serial/local_side.h"
#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::mesh {

// An open serial port of this computer; the port closes when the last owner goes.
class LocalSerialPort {
public:
  explicit LocalSerialPort(std::shared_ptr<SerialPortHandle> port) : port_(std::move(port)) {}

  const std::shared_ptr<SerialPortHandle>& port() const { return port_; }

private:
  std::shared_ptr<SerialPortHandle> port_;
};

// Opens the port at `path` with `settings` (checked as a link's settings are), leaving its
// data-terminal-ready line as it is; a port the serial-port library refuses, such as one end of
// a pseudo-terminal pair, is opened through termios. Fails with the settings' text (kind
// InvalidInput), or kind Io with the port library's message.
base::Result<LocalSerialPort> open_local_serial_port(const std::string& path,
                                                     const proto::SerialSettings& settings);

// Pumps `port` and gives the session's end of the local side; the channels complete their
// waits on `executor`, which runs the task between them.
LocalSide pump_serial_port_stream(LocalSerialPort port,
                                  const boost::asio::any_io_executor& executor);

} // namespace quorvel::mesh
