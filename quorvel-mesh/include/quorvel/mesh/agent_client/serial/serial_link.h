#pragma once
// Attaching a machine's serial port to this computer: the settings are checked, a local side is
// made through which local programs reach the port, and a device session (device_session.h)
// starts carrying the port between the machine and that local side.
//
// The local side is a local serial port (for instance one end of a pseudo-terminal or virtual
// port pair whose other end a local program opens), or a TCP listener for programs that talk to a
// network serial adapter. The TCP side serves one client at a time, the newest connection, and
// has no authentication of its own: it listens on loopback unless the caller gives another
// address, which is then logged as a warning.

#include "quorvel/mesh/agent_client/serial/link_status.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// "{}" is the local port's path, or the listener's address.
inline constexpr std::string_view OPENING_LOCAL_PORT_FORMAT = "opening {}";
inline constexpr std::string_view LISTENING_ON_FORMAT = "listening on {}";
// Logged when the TCP side listens on an address other computers may reach; "{}" is it.
inline constexpr std::string_view LOCAL_TCP_SIDE_EXPOSED_FORMAT =
    "the serial port's local TCP side listens on {}, where other computers may reach it; it "
    "asks nobody who they are";

// A serial port of this computer, by its path.
struct LocalSerialPortSide {
  std::string path;
};
// A TCP listener; port 0 lets the system choose one.
struct LocalTcpSide {
  base::SocketAddress address{base::IpAddress::loopback(base::IpFamily::V4), 0, 0};
};
using LocalSideChoice = std::variant<LocalSerialPortSide, LocalTcpSide>;

struct SerialLinkRequest {
  MeshNode node;
  DeviceKey key;
  crypto::EndpointId machine;
  // The machine's name of the port.
  std::string port;
  proto::SerialSettings settings;
  LocalSideChoice local;
};

// One attached port: what the device page shows, and the session's task. Destroying the handle
// stops the session, which lets its local side go.
class SerialLink {
public:
  SerialLink(std::string local_name, std::shared_ptr<LinkStatusWatch> status,
             std::shared_ptr<const LinkCounters> counters, boost::asio::any_io_executor executor,
             std::shared_ptr<boost::asio::cancellation_signal> stop, std::shared_ptr<bool> ended)
      : local_name_(std::move(local_name)), status_(std::move(status)),
        counters_(std::move(counters)), executor_(std::move(executor)), stop_(std::move(stop)),
        ended_(std::move(ended)) {}
  SerialLink(SerialLink&&) noexcept = default;
  SerialLink& operator=(SerialLink&& other) noexcept;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  ~SerialLink();

  // The local port's path, or the listener's bound address ("127.0.0.1:4001", "[::1]:4001").
  const std::string& local_name() const { return local_name_; }
  const LinkStatusWatch& status() const { return *status_; }
  // The watch shared, for the one task that waits for its changes and may outlive the handle.
  std::shared_ptr<LinkStatusWatch> status_watch() const { return status_; }
  const LinkCounters& counters() const { return *counters_; }
  // Whether the session has ended; read on the session's executor.
  bool ended() const { return *ended_; }

  // Stops the session at once; nothing when it has ended.
  void stop();

private:
  std::string local_name_;
  std::shared_ptr<LinkStatusWatch> status_;
  std::shared_ptr<const LinkCounters> counters_;
  // The strand of the session and its local TCP side.
  boost::asio::any_io_executor executor_;
  std::shared_ptr<boost::asio::cancellation_signal> stop_;
  std::shared_ptr<bool> ended_;
};

// Checks the settings, makes the local side, starts the device session on a strand of the
// node's executor and returns its handle; waits for no network step. Fails with the settings'
// text, "opening <path>" above the port's failure, or "listening on <address>" above the
// system's; then nothing has been started, and nothing opened is left open.
base::Result<SerialLink> open_device_serial_link(SerialLinkRequest request);

} // namespace quorvel::mesh
