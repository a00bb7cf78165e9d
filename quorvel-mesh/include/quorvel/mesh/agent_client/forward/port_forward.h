#pragma once
// A forwarded port: a TCP port of a machine, or of a host behind it, made usable on this
// computer's loopback addresses. The forward listens on 127.0.0.1 (and on [::1] where it can),
// keeps one connection to the machine open, bridges each local connection over it, publishes
// how it is doing, and after a failure waits and tries again, for as long as its handle lives.

#include "quorvel/mesh/agent_client/forward/forward_state.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// "{}" is the local port.
inline constexpr std::string_view LOCAL_PORT_IN_USE_FORMAT =
    "port {} on this computer is used by another program";
inline constexpr std::string_view LOCAL_PORT_NOT_ALLOWED_FORMAT =
    "this computer does not let you use port {}; choose one above 1023";
// "{}" is the port, then the system's error.
inline constexpr std::string_view LISTENING_ON_PORT_FORMAT =
    "listening on port {} of this computer: {}";
inline constexpr std::string_view LISTENING_HERE_TEXT = "listening on this computer";

inline constexpr int FORWARD_LISTEN_BACKLOG = 128;
// How long `port_in_use_here` tries each loopback address.
inline constexpr std::chrono::milliseconds PORT_PROBE_LIMIT{200};
// Local connections that wait for the machine while the forward connects.
inline constexpr std::size_t MOST_QUEUED_CONNECTIONS = 256;
// After a refusal, new local connections are reset this long rather than starting attempts.
inline constexpr std::chrono::seconds REFUSAL_QUIET_TIME{10};
inline constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};

// The wait after a failure, given the failures in a row before it: 0.5 s doubled up to 8 s,
// and 60 s from the tenth failure on.
base::Clock::duration forward_retry_delay(std::uint32_t failures_before);

// Whether a program accepts connections on `port` of 127.0.0.1 or of [::1], each tried for
// PORT_PROBE_LIMIT on `clock`.
boost::asio::awaitable<bool> port_in_use_here(base::Clock& clock, std::uint16_t port);

// One attempt to open the forward's connection to the machine for `port` of the (normalised)
// host behind it, if any; a failure carries a `ForwardError` as its reason.
using ForwardConnector = std::function<boost::asio::awaitable<base::Result<transport::Connection>>(
    const std::optional<std::string>& host, std::uint16_t port)>;

struct PortForwardRequest {
  crypto::EndpointId endpoint;
  // A host behind the machine; none: the machine itself.
  std::optional<std::string> host;
  // The port on the machine, or on the host behind it.
  std::uint16_t port = 0;
  // The local port wanted; 0: any free one; none: `port` where it is free here, else any.
  std::optional<std::uint16_t> local;
};

class PortForward {
public:
  struct Running;

  explicit PortForward(std::shared_ptr<Running> running);
  PortForward(PortForward&&) noexcept;
  PortForward& operator=(PortForward&&) noexcept;
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;
  // Stops the forward without waiting for it: its listeners close, waiting local connections
  // go, and its connection to the machine closes with 0 "done", which ends its bridges.
  ~PortForward();

  // 127.0.0.1 and the local port.
  boost::asio::ip::tcp::endpoint local_address() const;
  bool listens_on_ipv6() const;
  ForwardStateWatch& state() const;
  // The same watch, for a reader that may outlive the handle; it is closed once the forward
  // stopped.
  std::shared_ptr<ForwardStateWatch> shared_state() const;
  // Ends the forward's wait between attempts at once; a signal while it does not wait ends
  // its next wait.
  void retry() const;

private:
  void stop();
  std::shared_ptr<Running> running_;
};

// Binds the listeners for `request` and starts the forward on a strand of `executor`, its
// timers on `clock`, each attempt by `connect`. Fails with a text for people, and then leaves
// nothing open or running.
boost::asio::awaitable<base::Result<PortForward>>
start_port_forward(boost::asio::any_io_executor executor, base::Clock& clock,
                   PortForwardRequest request, ForwardConnector connect);

// The same with connections to the machine through `node`, proving `key`.
boost::asio::awaitable<base::Result<PortForward>> start_port_forward(MeshNode node, DeviceKey key,
                                                                     PortForwardRequest request);

} // namespace quorvel::mesh
