#pragma once
// The handler of the update protocol on a machine in a network: admins' devices ask how the
// machine's update stands, and ask it to update now.
//
//     connection  a place of UPGRADE_PLACES (else 429 "too many connections"), then within
//                 UPGRADE_HANDLING_LIMIT (else 408 "idle"):
//                 may the peer ask? (else 403 "unauthorized", counted as rejected)
//                 -> the post-quantum proofs (else 4033 "no post-quantum proof")
//     stream      one UpgradeRequest frame of at most UPGRADE_FRAME_LIMIT bytes
//                 -> Update: an update attempt starts when none runs
//                 <- UpgradeReply State: the version, the build and the update status
//
// With the network's signed rules only the devices that sign their newest version and are
// members now may ask, and nobody once this machine was removed; without them the agent's
// own rights decide, unless its keeper holds something that is not yet usable rules.

#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/updates/update_settings.h"
#include "quorvel/agent/updates/update_status.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel::agent {

// How many update questions are served at once, for all peers together.
inline constexpr std::size_t UPGRADE_PLACES = 16;
// The whole handling of one connection, the post-quantum proofs included.
inline constexpr std::chrono::seconds UPGRADE_HANDLING_LIMIT{15};

// Log lines (target quorvel_mesh::upgrade and quorveld::upgrade); "{}" is the failure with its
// causes.
inline constexpr std::string_view UPGRADE_QUESTION_FAILED = "a question about updates failed: {}";
inline constexpr std::string_view ASKED_TO_UPDATE = "asked to update";

// What the handler and the update task share for one pass.
struct UpgradesHost {
  mesh::ControlPlaneAddress control;
  mesh::MeshNode node;
  std::shared_ptr<SharedUpdateStatus> status;
  UpdateSettings settings;
  // Its Trust, audit log, rejection guard, device key and clock.
  Agent agent;
  // The network's signed rules on this machine.
  std::shared_ptr<mesh::RulesKeeper> keeper;
};

class Upgrades final : public transport::ProtocolHandler {
public:
  explicit Upgrades(std::shared_ptr<const UpgradesHost> host);

  // Serves one connection (see above); always succeeds.
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

  const UpgradesHost& host() const { return *host_; }

private:
  std::shared_ptr<const UpgradesHost> host_;
  std::shared_ptr<base::Permits> places_;
};

// Whether `peer` may ask this machine about its update at `now_ms` (see above).
bool peer_may_ask_about_updates(const UpgradesHost& host, const crypto::EndpointId& peer,
                                std::uint64_t now_ms);

// Logs that `peer` asked and starts the update attempt as a task of its own, which owns what it
// needs of `host`; nothing waits for it. Call only after `begin_update_if_idle` said yes.
void handle_update_request(const std::shared_ptr<const UpgradesHost>& host,
                           const crypto::EndpointId& peer);

// Clears leftover downloads, sets the status the pass starts with (start_update_status) and
// builds the handler. Blocks on the file system.
std::shared_ptr<Upgrades> build_upgrades_handler(UpgradesHost host);

} // namespace quorvel::agent
