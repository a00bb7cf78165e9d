#pragma once
// The machine's one long-lived link to its network's control plane.
//
// The link connects on `quorvel/control/4`, opens the watch with this machine's description
// and serves it until it breaks, then connects again, paced by `link_pacing.h`:
//
//     connect (30 s before the first connection and from the tenth failure, else 6 s)
//       -> first event -> applied (control_changes.h)
//       -> watch: every 5 s the addresses when they changed (with the public address), each
//          accounts report, the audit records after the control plane's cursor, each event
//       -> lost: log, pause (none after a sleep), connect again
//
// Down the watch come the control plane's events; up it go the addresses, the audit records
// and, while the network wants connection reports, the halves of this machine's connections
// (the link's own included), one frame each, one writer at a time. Control-plane grants that
// expired are purged every 30 s, also while the link is down. The link ends by itself only when the
// network's relays changed (serving restarts on them) or when this machine was removed and the
// signed rules no longer count it as a member; a machine they still list tries again every 60 s.

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/control_link/public_probe.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

// Log texts of the link (target quorveld::control).
inline constexpr std::string_view RECONNECTED_AFTER =
    "reconnected to the control plane after {:.1f} s ({} tries)";
inline constexpr std::string_view IN_NETWORK_AGAIN = "this machine is in its network again";
inline constexpr std::string_view MACHINE_REMOVED =
    "this machine was removed from its network; nobody from the network can connect now";
inline constexpr std::string_view COMPUTER_WAS_ASLEEP =
    "the computer was asleep; connecting to the control plane again";
// "{}" is the failure with its causes.
inline constexpr std::string_view LOST_CONTROL_PLANE =
    "lost the control plane: {}; keeping the last access list";
inline constexpr std::string_view CONTROL_DOES_NOT_KNOW_MACHINE =
    "the control plane does not know this machine (removed?); join again with a new key";
// Failures of an attempt.
inline constexpr std::string_view TIMED_OUT_WAITING_FOR_CONTROL =
    "timed out waiting for the control plane";
inline constexpr std::string_view READING_FIRST_EVENT = "reading the first watch event";
inline constexpr std::string_view SENDING_ADDRESSES = "sending addresses";
// "{}" is the failure with its causes.
inline constexpr std::string_view HALVES_REPORTS_ENDED =
    "stopped reporting connections to the control plane: {}";

inline constexpr std::chrono::seconds EXPIRY_PURGE_INTERVAL{30};
inline constexpr std::chrono::seconds REMOVED_RETRY_WAIT{60};

// The newest report of the accounts for commands; none before the first.
using AccountsReportCell = base::WatchValue<std::optional<proto::Report>>;

// What the link works with; the shared parts are shared with the rest of the agent.
struct ControlLinkSetup {
  // The network's relay entries as serving knows them (for the public address probe).
  std::vector<std::string> relays;
  // The node, its clock and blocking executor included; `node.lookup` learns the devices'
  // addresses.
  mesh::MeshNode node;
  mesh::ControlPlaneAddress control;
  // Without it no file is read or written.
  std::optional<std::filesystem::path> state_folder;
  std::shared_ptr<Trust> trust;
  std::shared_ptr<Audit> audit;
  // The network's signed-rules keeper for this machine.
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // The accounts checker's reports; null when it does not run.
  std::shared_ptr<const AccountsReportCell> accounts;
  // This device as the `Watch` request describes it.
  proto::DeviceInfo info;
  // Told once when the network's relays changed; the link has ended then.
  std::function<void()> relays_changed;
  // Starts a probe of the public address; null: libcurl on the node's blocking executor.
  ProbeStart probe_start;
};

// The link task. Returns when the relays changed (after `relays_changed`) or when this
// machine is no longer a member; everything else is logged and retried. Stops at its next wait
// when cancelled.
boost::asio::awaitable<base::Result<void>> run_control_link(ControlLinkSetup setup);

// Starts `run_control_link` as a task of `tasks` and returns at once.
void spawn_control_link(base::StopSource& tasks, ControlLinkSetup setup);

// Whether the node has no working relay session: its addresses hold no relay URL, which they
// hold once a session to one of its relays is up.
bool has_no_network_in(const transport::TransportAddresses& addresses);

// The node's addresses as the link reports them: relay URLs, then direct socket addresses.
proto::DeviceAddrs report_of(const transport::TransportAddresses& addresses);

} // namespace quorvel::agent
