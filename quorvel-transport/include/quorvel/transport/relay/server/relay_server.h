#pragma once
// The relay server: forwards the packets of endpoints that cannot reach each other
// directly, by endpoint id, without being able to read them (they are QUIC packets,
// encrypted end to end).
//
// A device opens HTTPS (or plain HTTP, for a relay in development or behind a proxy that
// serves HTTPS) to the relay URL and asks for an HTTP/1.1 upgrade to the relay protocol.
// The access hook sees that request and admits or refuses the device; an admitted device
// proves its endpoint id by signing the server's challenge (relay_frames.h), and from then
// on sends packets to ids and receives the packets sent to its own. Each client has a
// bounded queue of packets waiting to be written to it: a client that reads slowly, or not
// at all, loses its own packets and never holds up the sender or anyone else.
//
// Besides the relay, the HTTP listeners answer `GET /health` with 200 and "ok" and
// `GET /captive-check` with 204 and nothing (a network that rewrites plain HTTP, such as a
// captive portal, shows itself by answering otherwise), and hand other requests to the
// program's handler (certificate challenges). On its UDP port the relay runs QUIC address
// discovery (address_discovery.h).
//
// The server's tasks run on the executor given to `start`, each client connection on a
// strand of its own, so a multi-threaded io_context spreads clients over its threads.

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_frames.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::transport {

namespace detail {
class RelayServerCore;
}

// The log target of the server's events; its children are below it.
inline constexpr std::string_view RELAY_SERVER_LOG_TARGET = "quorvel::transport::relay::server";

// The paths every listener answers itself.
inline constexpr std::string_view RELAY_HEALTH_PATH = "/health";
inline constexpr std::string_view RELAY_CAPTIVE_CHECK_PATH = "/captive-check";

// An HTTP request as the hooks see it. Valid for the duration of the call.
struct RelayRequest {
  std::string method;
  // The request target as sent, with its query. It may hold an access key (`?token=`):
  // never log it whole (`path()` is safe).
  std::string target;
  // Header fields in the order sent, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The TCP peer (a proxy's address when the relay is behind one).
  base::SocketAddress remote;

  // The values of every field named `name` (case-insensitive), in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The target without its query.
  std::string_view path() const;
};

// The access hook's answer.
struct RelayAccess {
  bool allowed = true;
  // Why a device is refused; the device receives it in the refusal.
  std::string reason;

  static RelayAccess allow() { return {}; }
  static RelayAccess deny(std::string reason) { return {false, std::move(reason)}; }
};

// Called for every request that asks for the relay protocol, on the connection's strand and
// so concurrently from several threads; it must not block. Empty: every device is admitted.
using RelayAccessHook = std::function<RelayAccess(const RelayRequest&)>;

// An answer of the program's own to an HTTP request.
struct RelayHttpAnswer {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // More header fields, for example a captive-portal check's answer header.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Called for requests that are neither the relay protocol nor one of the paths above.
// Nothing: 404. Called concurrently as the access hook; must not block.
using RelayHttpHandler = std::function<std::optional<RelayHttpAnswer>(const RelayRequest&)>;

struct RelayServerLimits {
  // Frames (and their bytes) queued for one client before its packets are dropped.
  std::size_t client_queue_frames = 1024;
  std::size_t client_queue_bytes = 2 << 20;
  // Connections that have not become relay clients yet; more are closed at once.
  std::size_t max_pending = 512;
  // Relay clients at once; more are refused. 0: no limit.
  std::size_t max_clients = 0;
  // From accepting a connection to its proven id (TLS, request, proof); later it closes.
  std::chrono::milliseconds establish_timeout{10'000};
  // A write to a client that makes no progress for this long ends its session.
  std::chrono::milliseconds write_timeout{30'000};
  // Sent to clients in ServerInfo; see ServerInfoFrame.
  std::chrono::milliseconds keep_alive{20'000};
  // The longest HTTP request head.
  std::size_t max_request_head = 8192;
};

struct RelayServerConfig {
  // The plain HTTP listener. It serves the relay protocol when there is no HTTPS listener;
  // otherwise only the health check and the program's handler.
  std::optional<base::SocketAddress> http_bind;
  // The HTTPS listener, which then serves the relay protocol.
  std::optional<base::SocketAddress> https_bind;
  // Required with `https_bind`.
  std::shared_ptr<RelayServerTls> tls;
  // The UDP address of QUIC address discovery; absent: no discovery.
  std::optional<base::SocketAddress> discovery_bind;
  // The key the discovery service proves in its QUIC handshake; absent: a fresh one.
  std::optional<base::Bytes> discovery_key_seed;

  RelayAccessHook access;
  RelayHttpHandler http_handler;
  RelayServerLimits limits;
  // Drives every timeout; must outlive the server. Null: the system clock.
  base::Clock* clock = nullptr;
};

// Counts since the start, read at any time from any thread.
struct RelayServerCounters {
  // Relay connections (devices with a proven id) that have ended.
  std::uint64_t ended_connections = 0;
  // Connections that ended before they became relay connections: refused, idle, never
  // asking for the relay, too slow to prove an id, health checks and other HTTP requests.
  std::uint64_t unused_connections = 0;
  // Devices the access hook refused.
  std::uint64_t refused = 0;
  // Relay connections now.
  std::uint64_t clients = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t bytes_forwarded = 0;
  // Packets dropped because the receiver's queue was full.
  std::uint64_t packets_dropped = 0;
  // Packets sent to an id that is not connected.
  std::uint64_t packets_to_absent = 0;
  // Address discovery answers given.
  std::uint64_t discovery_answers = 0;
};

// The reason of the error `stopped` ends with when a task of the server failed (an
// exception escaped it) rather than stopping the server with an error of its own.
struct RelayServerTaskFailed {
  friend bool operator==(const RelayServerTaskFailed&, const RelayServerTaskFailed&) = default;
};

class RelayServer {
public:
  // Binds every configured listener and starts serving on `executor`. Fails, before
  // anything serves, with the socket error of the first address that cannot be bound
  // (context "listening on <address>"), kind InvalidInput without any listener or with
  // `https_bind` but no `tls`.
  static base::Result<std::unique_ptr<RelayServer>> start(boost::asio::any_io_executor executor,
                                                          RelayServerConfig config);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  // Stops what `shutdown` stops, without waiting.
  ~RelayServer();

  // The bound addresses, with the ports the system chose.
  std::optional<base::SocketAddress> http_address() const;
  std::optional<base::SocketAddress> https_address() const;
  std::optional<base::SocketAddress> discovery_address() const;
  // What clients learn of the discovery service; nothing without one.
  std::optional<RelayDiscovery> discovery() const;

  // Completes when the server has stopped: with success after `shutdown`, with the error
  // that stopped it otherwise (a listener that failed for good; a listener's or the address
  // discovery's task that failed, with the reason RelayServerTaskFailed). Any number of
  // waiters.
  boost::asio::awaitable<base::Result<void>> stopped();

  // Stops the listeners and the discovery service, ends every client session with a Close
  // frame, and completes once the tasks have ended or the grace time of the clock has
  // passed (abandoned tasks end with the io_context). Fails with kind TimedOut when tasks
  // were abandoned.
  boost::asio::awaitable<base::Result<void>>
  shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(5'000));

  RelayServerCounters counters() const;

  explicit RelayServer(std::shared_ptr<detail::RelayServerCore> core);

private:
  std::shared_ptr<detail::RelayServerCore> core_;
};

} // namespace quorvel::transport
