#pragma once
// Receiving the allowed ports: one task for the life of a pass in a network watches the ports
// that the control plane's rules for ports grant each peer on this machine, and, while the
// network's rules are signed, takes the ports from those rules instead. Every list it takes
// goes into the Trust and into the cache `control_ports` (control_ports.h), so that a restart
// starts from it.
//
//     control plane --grants--> reader --latest list, notice--> applier --> control_ports, Trust
//     rules keeper --changes---------------------------------->
//
// The reader keeps only the latest list, so a grant that comes while the applier writes the
// file is never lost; the applier compares with the last list it applied on this connection
// and does nothing for an equal one. The first list of every connection is always applied.

#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::chrono::seconds PORTS_CONNECT_LIMIT{30};
// How long a machine that the control plane does not know, but the signed rules still list,
// waits before it asks again.
inline constexpr std::chrono::seconds PORTS_NOT_ENROLLED_WAIT{60};

inline constexpr std::string_view PORTS_LOG_TARGET = "quorveld::ports";
inline constexpr std::string_view ALLOWED_PORTS_UPDATED = "allowed ports updated";
// "{}" is the error with its causes.
inline constexpr std::string_view COULD_NOT_SAVE_PORTS = "could not save the allowed ports: {}";
inline constexpr std::string_view WAITING_FOR_PORTS = "waiting for the list of allowed ports: {}";

struct PortsWatchSetup {
  mesh::MeshNode node;
  mesh::ControlPlaneAddress control;
  std::shared_ptr<Trust> trust;
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // Without one nothing is cached.
  std::optional<std::filesystem::path> state_folder;
  base::Clock* clock = nullptr;
  boost::asio::any_io_executor blocking;
};

// The ports this machine's peers may reach now: the signed rules' ports while the keeper holds
// the network's rules, none while it holds other signed-rules state (versions without a
// current view, saved rules it cannot use), else `received`, the control plane's list.
PeerPorts choose_allowed_ports(const mesh::RulesKeeper& keeper, const crypto::EndpointId& me,
                               const PeerPorts& received, std::uint64_t now_ms);

// The task. Reconnects after every failure, waiting as the rules sync task does (0.5 s
// doubling to 8 s, 60 s after nine failures in a row); the last list stays in force meanwhile.
// A refusal NotEnrolled empties the list and deletes its cache; the task then ends, unless the
// signed rules still list this machine, when it asks again after PORTS_NOT_ENROLLED_WAIT.
// Ends with kind Cancelled when stopped.
boost::asio::awaitable<base::Result<void>> watch_control_port_rules(PortsWatchSetup setup);

} // namespace quorvel::agent
