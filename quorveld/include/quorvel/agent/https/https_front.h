#pragma once
// The agent's HTTPS front: while anything is served, the machine answers TLS on port 443 of each
// of its addresses in the private network and passes requests on to the fronts' plain HTTP
// targets (front_connections.h, front_proxy.h).
//
// One long-running task works in passes. Each pass reads the signed rules, `serve.json`,
// `serve-admins` and `subnet_offers` afresh, decides what is served (served_fronts.h), checks
// `machine.pem` at most every `FRONT_CERTIFICATE_CHECK` while something is served, publishes
// the route table, keeps exactly one listener per address, records the outcome in
// `serving.json` when it changed and tells the control plane at once after a change and every
// `FRONT_REPORT_INTERVAL` otherwise. Passes follow each change of the rules or of the
// addresses, and come every `FRONT_PASS_INTERVAL` otherwise.

#include "quorvel/agent/https/front_connections.h"
#include "quorvel/agent/https/https_task.h"
#include "quorvel/agent/https/serve_file.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds FRONT_PASS_INTERVAL{5};
inline constexpr std::chrono::seconds FRONT_CERTIFICATE_CHECK{30};
inline constexpr std::chrono::seconds FRONT_REPORT_INTERVAL{600};

// "{}" is the failure with its causes, or the pass's problem.
inline constexpr std::string_view FRONT_FAILED = "HTTPS front: {}";
inline constexpr std::string_view FRONT_HTTPS_OFF = "HTTPS is off in this network";
inline constexpr std::string_view FRONT_NO_CERTIFICATE_YET =
    "no certificate yet; an admin's app signs it";
inline constexpr std::string_view FRONT_NETWORK_NOT_UP =
    "the private network is not up on this machine: Quorvel's network service has to run here";
// "{0}" is the port, "{1}" the address (IPv6 without brackets), "{2}" the system's error.
inline constexpr std::string_view FRONT_PORT_TAKEN = "port {} on {}: {}";
// "{}" is the socket address.
inline constexpr std::string_view FRONT_SERVING_ON = "serving HTTPS on {}";
inline constexpr std::string_view FRONT_REPORT_FAILED =
    "could not tell the control plane what is served: {}";
inline constexpr std::string_view FRONT_OTHER_ANSWER = "the control plane answered something else";

// The machine's addresses in the private network; empty while the network is not up here.
using MachineAddresses = base::WatchValue<std::vector<base::IpAddress>>;

struct HttpsFrontSetup {
  std::filesystem::path state_folder;
  proto::EndpointId machine;
  std::shared_ptr<mesh::RulesKeeper> keeper;
  std::shared_ptr<const MachineAddresses> addresses;
  // Sends the `Serving` report to the control plane.
  AskHttpsService report;
  // Outlives the task.
  base::Clock* clock = nullptr;
  // Where listeners and connections run, and where the file work runs.
  boost::asio::any_io_executor network;
  boost::asio::any_io_executor blocking;
  std::uint16_t port = HTTPS_FRONT_PORT;
  FrontLimits limits;
};

// Passes until cancelled; ends by itself only when the TLS settings cannot be made.
boost::asio::awaitable<base::Result<void>> run_https_front(HttpsFrontSetup setup);

// The front of a serving pass: its reports go to `control` through `node`. It listens on
// `addresses`, the machine's addresses in the private network while the network service's
// link works; while the list is empty, a front that is asked to serve reports that the
// private network is not up.
HttpsFrontSetup https_front_setup(std::filesystem::path state_folder, const mesh::DeviceKey& key,
                                  std::shared_ptr<mesh::RulesKeeper> keeper, mesh::MeshNode node,
                                  mesh::ControlPlaneAddress control,
                                  std::shared_ptr<const MachineAddresses> addresses,
                                  base::Clock& clock, boost::asio::any_io_executor blocking);

// Starts the front on `tasks`.
void spawn_https_front(base::StopSource& tasks, HttpsFrontSetup setup);

} // namespace quorvel::agent
