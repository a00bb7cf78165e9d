#pragma once
// The serial port kind of a serial link's local side: a port of this computer (a real one, or
// one end of a pseudo-terminal or virtual port pair), served by a reading and a writing thread.
//
// The reading thread sends what the port receives as `LocalEvent::Data`, and every
// LINE_POLL_INTERVAL the port's input line levels (clear-to-send, data-set-ready) and speed
// when they changed, as `Lines` and `Speed`; a read error other than a time-out is `Broken`.
// The writing thread writes `LocalCommand::Data` to the port and sets its data-terminal-ready
// and request-to-send lines from `Lines`. Both end when the stop flag is set or their channel
// closes, and the port closes with the last of them.

#include "quorvel/mesh/agent_client/serial/local_side.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::mesh {

inline constexpr std::chrono::milliseconds SERIAL_IO_TIME_LIMIT{50};
inline constexpr std::chrono::milliseconds LINE_POLL_INTERVAL{100};
inline constexpr std::size_t SERIAL_READ_BYTES = 16384;

// An open serial port of this computer. Move-only; closes the port when the last owner goes.
class LocalSerialPort {
public:
  struct Port;

  explicit LocalSerialPort(std::shared_ptr<Port> port) : port_(std::move(port)) {}

  const std::shared_ptr<Port>& port() const { return port_; }

private:
  std::shared_ptr<Port> port_;
};

// Opens the port at `path` with `settings` (checked as a link's settings are), leaving its
// data-terminal-ready line as it is. Fails with the settings' text (kind InvalidInput), or kind
// Io with the port library's message.
base::Result<LocalSerialPort> open_local_serial_port(const std::string& path,
                                                     const proto::SerialSettings& settings);

// Starts the two threads on `port` and gives the session's end of the local side; the
// channels complete their waits on `executor`.
LocalSide pump_serial_port_stream(LocalSerialPort port,
                                  const boost::asio::any_io_executor& executor);

} // namespace quorvel::mesh
