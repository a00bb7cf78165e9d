#pragma once
// Keeping the forwarded ports up, once a frame on the window thread whatever page is shown:
//
//     joining a network       every row stopped (each keeps `on`), nothing else
//     the rules changed       each listening forward told once
//     a start ended           its forward kept (and the port it got remembered as `last`) or
//                             its failure shown; a repaint for each change of its status
//     on and idle             a start task on the runtime
//     a `last` changed        ports.toml written
//
// A start tries the ports in this order: the wished `local` alone; else `last`, then no wish
// (the machine's port where it is free here, else any); else no wish.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/ports/open_port_row.h"

#include "quorvel/mesh/agent_client/forward/port_forward.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::desktop {
struct PortsPage;
}

namespace quorvel::desktop::ports {

// One attempt to listen for a forwarded port and start its forward.
using StartForward = std::function<boost::asio::awaitable<base::Result<mesh::PortForward>>(
    mesh::PortForwardRequest request)>;
// Lets the network's rules catch up with `machine` in the background; returns at once.
using CatchUpRules =
    std::function<void(const crypto::EndpointId& control, const crypto::EndpointId& machine)>;

// How the page's forwards are started; an empty `start` starts none.
struct PortForwarding {
  StartForward start;
  CatchUpRules catch_up_rules;
};

// The app's forwards: each attempt through the node that `node` holds then, proving `key`; the
// rules' catch-up through the keeper of the membership in `state_folder`, its file work on
// `keeper_files` and its task under `tasks` (either absent: no catch-up).
PortForwarding node_port_forwarding(std::shared_ptr<NodeSlot> node,
                                    std::shared_ptr<const mesh::DeviceKey> key,
                                    std::filesystem::path state_folder,
                                    boost::asio::thread_pool* keeper_files,
                                    base::StopSource* tasks);

// The start task of a row: the endpoint read as a machine's id, the rules' catch-up asked for
// when the control plane is known (not awaited), and the attempts in the order above. Fails
// with the endpoint's or the last attempt's failure.
boost::asio::awaitable<base::Result<Listening>>
open_port(SavedPort saved, PortForwarding forwarding, std::optional<crypto::EndpointId> control);

// Asks for a repaint at each change of the forward's status; ends once the forward stopped.
boost::asio::awaitable<base::Result<void>>
repaint_on_port_status(std::shared_ptr<mesh::ForwardStateWatch> status, RepaintRequest repaint);

// The one frame's upkeep above.
void update_port_rows(PortsPage& page, AppState& state);

// Writes the rows' saved entries to ports.toml in `folder`; a failure is a red toast.
void save_port_rows(const std::filesystem::path& folder, std::span<const PortRow> rows,
                    Toasts& toasts);

} // namespace quorvel::desktop::ports
