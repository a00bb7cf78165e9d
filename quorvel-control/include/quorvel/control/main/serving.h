#pragma once
// `run`: the control plane as a server. It opens the store, binds the control plane's node on
// its relays, hands each incoming connection to the route of its protocol id, prints its
// banner, keeps the store trimmed (housekeeping.h) and the saved control plane addresses
// current, and ends on Ctrl-C or SIGTERM.
//
//     store opened -> node bound -> routing -> online or warned -> banner -> housekeeping and
//       saving addresses -> stop asked -> tasks stopped -> router shut down -> node closed
//
// The control protocol is served by the control service (control_service.h) on the shared
// state (control_server.h); a protocol id of the control plane with no route yet is refused
// like an unknown one.

#include "quorvel/control/store/served_store.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The protocol ids the control plane's node serves, in the order it is bound with.
std::vector<std::string> control_protocols();

inline constexpr std::chrono::seconds ONLINE_WAIT{15};
inline constexpr std::chrono::seconds SAVE_ADDRS_PERIOD{30};
// How long the background tasks get to end at a stop.
inline constexpr std::chrono::seconds TASKS_GRACE{1};
// How long the router's connections get to end at a stop.
inline constexpr std::chrono::seconds ROUTER_GRACE{5};
// The longest a stop takes once it is asked: the tasks', the router's and the node's waits.
inline constexpr std::chrono::seconds STOP_LIMIT =
    TASKS_GRACE + ROUTER_GRACE + mesh::NODE_CLOSE_LIMIT;

// What `run` is given besides its context; tests replace it.
struct ServeRun {
  // The node's services. Empty executors: the program's io_context and blocking pool.
  mesh::NodeRuntime runtime;
  // Routes of the caller's own, served besides the control plane's (their ids are bound too).
  std::vector<transport::ProtocolRoute> extra_routes;
  // Completes when `run` is to stop. Empty: Ctrl-C or SIGTERM.
  std::function<boost::asio::awaitable<void>()> stop_requested;
  // Told the node once the banner is out.
  std::function<void(const mesh::MeshNode&)> serving;
  // Where the banner goes.
  int output = sys::STANDARD_OUTPUT;
  // The bundle of authorities that identity providers' certificates must chain to. None: this
  // machine's store.
  std::optional<std::filesystem::path> provider_roots;
};

// The banner's three lines; `relays` as stored, keys after "#" left out.
std::vector<std::string> banner_lines(const crypto::EndpointId& id,
                                      const std::filesystem::path& db_path,
                                      const std::vector<std::string>& relays);

// The saved form of a node's addresses: its relay URLs, then its direct addresses, in order.
ControlAddrs control_addrs_of(const transport::TransportAddresses& addresses);

// Saves the endpoint's addresses now and whenever they change, at most every
// SAVE_ADDRS_PERIOD on `clock`; a failed save is logged and not retried until they change.
// Runs until cancelled or the endpoint closes.
boost::asio::awaitable<base::Result<void>>
run_save_control_addrs(transport::Endpoint endpoint, ServedStore store, base::Clock& clock);

// Devices' last-seen times are kept by the store and written this often.
inline constexpr std::chrono::seconds LAST_SEEN_PERIOD{1};
// "{}" is the error.
inline constexpr std::string_view WRITING_LAST_SEEN_FAILED = "writing last-seen times: {}";

// Writes the last-seen times the store keeps every LAST_SEEN_PERIOD on `clock`, on the store's
// strand. Runs until cancelled, then ends with kind Cancelled at its wait.
boost::asio::awaitable<base::Result<void>> run_write_last_seen(ServedStore store,
                                                               base::Clock& clock);

// Serves until a stop is asked (see above).
boost::asio::awaitable<base::Result<void>> run_server(const mesh::DeviceKey& key,
                                                      const std::filesystem::path& db_path,
                                                      boost::asio::thread_pool& pool,
                                                      const ServeRun& serve);

} // namespace quorvel::control
