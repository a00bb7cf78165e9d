#pragma once
// A serial port lent to a peer: a reading thread "serial-read" and a writing thread
// "serial-write" on one handle, and the two channels of SERIAL_PUMP_SLOTS messages through which
// a session task talks to them.
//
// The reading thread reads up to SERIAL_PUMP_READ_BYTES at a time and sends each read as
// `Data`; with line reports on it polls the four input lines every SERIAL_LINE_POLL and sends
// `Signals` when they differ from the last report (the first poll always reports; a port
// without modem lines reports nothing), and with speed reports the port's speed as `Speed` when
// it changed since the port was pumped. A read failure becomes `Failed` and ends the thread; a
// thread that ends otherwise before the session lets go says `Stopped` last (a channel closed
// under buffered events would lose them).
//
// The writing thread takes commands in order and ends when its channel closes, or when it
// finds the session gone after taking one (that command is dropped). Data is written whole:
// a write the port does not take yet is tried again, with patient writes until it goes or the
// session lets go (the stop flag is read between tries), without them until
// SERIAL_WRITE_PATIENCE has passed with no byte taken, when the rest of that data is dropped;
// then the port is flushed. Settings go on in the handle's order, 5 to 7 data bits as they are
// and any other count as 8, 2 stop bits as two and any other count as one. DTR then RTS, and
// a break's start or end, are set as asked. A value the port refuses (kind InvalidInput) is
// logged as SERIAL_SETTINGS_NOT_TAKEN and the writer goes on; any other failure of a write or
// of settings is sent as `Failed` and ends the writer.
//
// Letting go waits for both threads, which takes at most about SERIAL_PUMP_IO_LIMIT: the
// channels live in the executor's context and must not outlive it, as a detached thread's last
// hold on them could.

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::size_t SERIAL_PUMP_SLOTS = 64;
inline constexpr std::size_t SERIAL_PUMP_READ_BYTES = 16384;
inline constexpr std::chrono::milliseconds SERIAL_PUMP_IO_LIMIT{50};
inline constexpr std::chrono::milliseconds SERIAL_LINE_POLL{100};
inline constexpr std::chrono::seconds SERIAL_WRITE_PATIENCE{1};
inline constexpr std::string_view SERIAL_SETTINGS_NOT_TAKEN = " serial port settings not taken: {}";

struct SerialEvent {
  struct Data {
    base::Bytes bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Signals {
    SerialSignals signals;
    friend bool operator==(const Signals&, const Signals&) = default;
  };
  // The port failed; the text says how.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  // The port's speed now, in bits per second.
  struct Speed {
    std::uint32_t speed = 0;
    friend bool operator==(const Speed&, const Speed&) = default;
  };

  // The reading thread ended without a failure.
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };

  std::variant<Data, Signals, Failed, Stopped, Speed> value;
};

struct SerialCommand {
  struct Data {
    base::Bytes bytes;
  };
  struct Settings {
    proto::SerialSettings settings;
  };
  struct Lines {
    bool dtr = false;
    bool rts = false;
  };
  struct Break {
    bool on = false;
  };

  std::variant<Data, Settings, Lines, Break> value;
};

using SerialEventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SerialEvent)>;
using SerialCommandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SerialCommand)>;

struct SerialPumpOptions {
  bool line_reports = false;
  bool speed_reports = false;
  bool patient_writes = false;
};

// The session's end of a pumped port. Destroying it stops both threads and waits for them; the
// port closes with the last of them. Move-only.
class SerialDeviceChannels {
public:
  SerialDeviceChannels(std::shared_ptr<SerialEventChannel> events,
                       std::shared_ptr<SerialCommandChannel> commands,
                       std::shared_ptr<std::atomic<bool>> stop, std::thread reader,
                       std::thread writer)
      : events_(std::move(events)), commands_(std::move(commands)), stop_(std::move(stop)),
        reader_(std::move(reader)), writer_(std::move(writer)) {}
  SerialDeviceChannels(SerialDeviceChannels&&) noexcept = default;
  SerialDeviceChannels& operator=(SerialDeviceChannels&&) = delete;
  SerialDeviceChannels(const SerialDeviceChannels&) = delete;
  ~SerialDeviceChannels();

  SerialEventChannel& events() const { return *events_; }
  SerialCommandChannel& commands() const { return *commands_; }

private:
  std::shared_ptr<SerialEventChannel> events_;
  std::shared_ptr<SerialCommandChannel> commands_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread reader_;
  std::thread writer_;
};

// Starts both threads on `port`; the channels complete their waits on `executor`.
SerialDeviceChannels pump_serial_device_stream(std::shared_ptr<SerialPortHandle> port,
                                               SerialPumpOptions options,
                                               const boost::asio::any_io_executor& executor);

} // namespace quorvel::mesh
