#pragma once
// The handler of `quorvel/device/1`: a peer with the device permission lists this machine's
// serial ports, or opens one that no other peer holds and carries it for as long as it likes.
// One request per connection:
//
//     peer                                 agent
//     connect, post-quantum proof   --->   admission: any permission here (403), a slot (429),
//                                          the proof
//     DeviceRequest ListPorts | Open --->  within 30 s (408)
//                                   <---   DeviceAnswer Ports | Opened | Declined
//     after Opened: SerialMessage frames both ways (data, settings, lines and break from the
//     peer; data and input lines from the port), until either side ends, the port stops or
//     the device permission goes
//
// Every open is audited (`DeviceOpen`), every session's end (`DeviceClose`) with its byte
// counts. The connection is closed with 0 "done" after the answer or the session.

#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds DEVICE_REQUEST_WAIT{30};
inline constexpr std::chrono::seconds DEVICE_CLOSE_WAIT{2};
inline constexpr std::size_t SERIAL_PORTS_LISTED = 256;
inline constexpr std::size_t SERIAL_PORT_NAME_CHARS = 256;
inline constexpr std::size_t DEVICE_REQUEST_LIMIT = 65536;
inline constexpr std::string_view DEVICES_TARGET = "quorveld::devices";

inline constexpr std::string_view DEVICE_NOT_PERMITTED =
    "this device may not use the serial ports of this machine; an admin can allow it with the "
    "device permission";
inline constexpr std::string_view SERIAL_LIST_REQUEST = "list serial ports";
inline constexpr std::string_view SERIAL_NOT_A_PORT = "{} is not a serial port of this machine";
inline constexpr std::string_view SERIAL_AUDIT_NOT_A_PORT = "not a serial port of this machine";
inline constexpr std::string_view SERIAL_IN_USE = "another device is using {}";
inline constexpr std::string_view SERIAL_AUDIT_IN_USE = "in use";
inline constexpr std::string_view SERIAL_NOT_OPENED = "{} could not be opened: {}";
inline constexpr std::string_view SERIAL_AUDIT_NOT_PERMITTED = "no rule allows it";
inline constexpr std::string_view SERIAL_END_CLOSED = "closed";
inline constexpr std::string_view SERIAL_END_STOPPED = "the port stopped";
inline constexpr std::string_view SERIAL_END_LOST = "connection lost: {}";
inline constexpr std::string_view SERIAL_END_REVOKED = "revoked";
inline constexpr std::string_view SERIAL_PORT_OPENED = "serial port opened";
inline constexpr std::string_view SERIAL_PORT_CLOSED = "serial port closed";
inline constexpr std::string_view SERIAL_REQUEST_FAILED = "serial port request failed: {}";
inline constexpr std::string_view SERIAL_ANSWER_FAILED = "serial port: {}";

// Opens a port by its listed name; blocks.
using SerialPortOpener = std::function<base::Result<std::shared_ptr<mesh::SerialPortHandle>>(
    const std::string& name, const proto::SerialSettings& settings)>;

// The names of the ports open now, shared by every connection of the handler.
class OpenSerialPorts {
public:
  bool contains(const std::string& name) const;

private:
  friend class SerialPortClaim;
  mutable std::mutex mu_;
  std::set<std::string> names_; // guarded by mu_
};

// One name in the table for as long as it lives.
class SerialPortClaim {
public:
  SerialPortClaim(const SerialPortClaim&) = delete;
  SerialPortClaim& operator=(const SerialPortClaim&) = delete;
  ~SerialPortClaim();

  // A claim of `name`, or none when another holds it.
  static std::unique_ptr<SerialPortClaim> claim(std::shared_ptr<OpenSerialPorts> table,
                                                std::string name);

private:
  SerialPortClaim(std::shared_ptr<OpenSerialPorts> table, std::string name)
      : table_(std::move(table)), name_(std::move(name)) {}
  std::shared_ptr<OpenSerialPorts> table_;
  std::string name_;
};

struct DevicesSetup {
  Agent agent;
  // Listed after the system's ports.
  std::vector<proto::SerialPortInfo> extra;
  SerialPortOpener opener;
  // Where listing and opening run.
  boost::asio::any_io_executor blocking;
};

// The system's ports sorted by name without repeats, then `extra`, the first
// SERIAL_PORTS_LISTED of them.
std::vector<proto::SerialPortInfo>
arrange_serial_ports(std::vector<proto::SerialPortInfo> system,
                     const std::vector<proto::SerialPortInfo>& extra);

// The entry named `name` byte for byte, else the first whose name matches it with ASCII letters
// compared without case.
std::optional<proto::SerialPortInfo>
find_serial_port(const std::vector<proto::SerialPortInfo>& ports, std::string_view name);

// The agent's opener: the system's port through the serial-port library.
base::Result<std::shared_ptr<mesh::SerialPortHandle>>
open_serial_port(const std::string& name, const proto::SerialSettings& settings);

class Devices final : public transport::ProtocolHandler {
public:
  explicit Devices(DevicesSetup setup)
      : setup_(std::move(setup)), open_(std::make_shared<OpenSerialPorts>()) {}

  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

  // The system's ports and `extra`, as `arrange_serial_ports` gives them; never fails.
  boost::asio::awaitable<std::vector<proto::SerialPortInfo>> list_serial_ports() const;

private:
  boost::asio::awaitable<base::Result<void>> serve_serial_open(transport::Connection connection,
                                                               crypto::EndpointId peer,
                                                               proto::DeviceRequest::Open open,
                                                               transport::SendStream send,
                                                               transport::RecvStream recv);

  const DevicesSetup setup_;
  const std::shared_ptr<OpenSerialPorts> open_;
};

} // namespace quorvel::agent
