#pragma once
// Serving: the body of `run` and of the service. `serve_loop` runs serving passes one after
// another; a pass loads the state folder, binds the machine's node, builds the handler of each
// protocol id, starts in a network the tasks that keep the machine in step with it, prints
// the start-up lines, and then waits for the stop signal or for the network's relays to
// change. It then stops its tasks, shuts the router down and closes the node; only a relay
// change starts another pass. Nothing of one pass survives into the next but the state folder
// and the process-wide tables.

#include "quorvel/agent/updates/update_settings.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

// How long a pass waits for a relay before it says it serves on direct addresses only.
inline constexpr std::chrono::seconds RELAY_WAIT{15};
// How long the background tasks get to end at a stop, so that none is cut inside a file write.
inline constexpr std::chrono::seconds TASKS_GRACE{1};
// How long the router's connections get to end at a stop.
inline constexpr std::chrono::seconds ROUTER_GRACE{5};
// The longest a stop takes once the pass sees it: the tasks', the router's and the node's waits.
inline constexpr std::chrono::seconds STOP_LIMIT =
    TASKS_GRACE + ROUTER_GRACE + mesh::NODE_CLOSE_LIMIT;

inline constexpr std::string_view NO_RELAY_YET =
    "no relay reachable yet; serving on direct addresses and retrying in the background";
inline constexpr std::string_view SERVING_AGAIN = "serving again on the network's new relays";
inline constexpr std::string_view STALE_COMMAND_GROUPS_REMOVED =
    "ended the command groups that an earlier run left behind";
// Said once at start where a runner cannot make a cgroup for its command: a command that starts
// a session of its own then escapes a stop.
inline constexpr std::string_view COMMANDS_IN_PROCESS_GROUPS_ONLY =
    "commands are contained by process groups only: this agent may make no cgroup for them";
// "{}" is the router's failure with its causes.
inline constexpr std::string_view SHUTDOWN_FAILED = "shutdown: {}";

// Printed by `run` when nobody could call; the second line begins with nine spaces.
inline constexpr std::string_view NOBODY_CAN_CALL_WARNING =
    "warning: not in a network and no trusted peers; every caller will be rejected\n"
    "         join one with `quorveld join <control> <key>`";

// The start-up lines; see `serving_lines`.
inline constexpr std::string_view SERVING_AS_LINE = "quorveld {} serving as {}";
inline constexpr std::string_view NETWORK_LINE = "network: {} (as {}), control plane {}";
inline constexpr std::string_view NO_NETWORK_LINE = "network: none";
inline constexpr std::string_view RELAYS_LINE = "relays: {}";
inline constexpr std::string_view PUBLIC_DEFAULT_RELAYS = "public defaults";
inline constexpr std::string_view FALLBACK_LINE = "while none of them answers: {}";
inline constexpr std::string_view TRUSTED_PEERS_LINE =
    "trusted peers: {} local, {} from the network  detached shells kept: {}s  (state: {})";

// Completes when serving is to stop; awaited at most once at a time, and never again after
// it completed.
using StopSignal = std::function<boost::asio::awaitable<void>()>;

// What serving is given besides the state folder; tests replace it.
struct ServeContext {
  // The node's services. Empty executors: the caller's and `pool`'s (and the endpoint on the
  // caller's).
  mesh::NodeRuntime runtime;
  // Where forwarded TCP's bytes are copied between its sockets (`Flows::Setup::copying`); empty:
  // the caller's.
  boost::asio::any_io_executor flows_copying;
  // The program's blocking pool: key, audit and state-file work, and the commands' blocking
  // work. Must outlive serving.
  boost::asio::thread_pool* pool = nullptr;
  // Where the start-up lines and the warnings go.
  int output = sys::STANDARD_OUTPUT;
  int errors = sys::STANDARD_ERROR;
  // This program's build; none: `this_build()` when serving starts.
  std::optional<UpdateBuild> build;
  // Told once a pass has written its start-up lines, with the pass's node and its notice of a
  // relay change.
  std::function<void(const mesh::MeshNode&, base::Notice& relays_changed)> serving;
};

// The protocol ids the node is bound with, in that order.
std::vector<std::string> agent_bind_protocols(bool in_network);

// What a pass prints once it serves, in order.
struct ServingFacts {
  crypto::EndpointId id;
  const mesh::Membership* membership = nullptr;
  std::size_t local_peers = 0;
  std::size_t network_peers = 0;
  std::uint64_t detach_grace = 0;
  std::filesystem::path state_folder;
};
std::vector<std::string> serving_lines(const ServingFacts& facts);

// One pass: true when the network's relays changed (serve again), false when the stop signal
// ended it. Fatal steps end it with their error: the device key, control.toml that does not
// parse, trusted_peers, the audit log, the bind, in a network a control plane id that is no
// endpoint id; and a router whose own task failed.
boost::asio::awaitable<base::Result<bool>> serve(std::filesystem::path state_folder,
                                                 std::uint64_t detach_grace, StopSignal& stop,
                                                 ServeContext context);

// Passes until one fails (its error) or the stop signal ends one (success); logs
// SERVING_AGAIN before each further pass. `stop` is borrowed for the call.
boost::asio::awaitable<base::Result<void>> serve_loop(std::filesystem::path state_folder,
                                                      std::uint64_t detach_grace, StopSignal& stop,
                                                      ServeContext context);

} // namespace quorvel::agent
