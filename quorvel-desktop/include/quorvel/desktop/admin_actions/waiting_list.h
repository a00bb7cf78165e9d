#pragma once
// The devices that wait for an admin's yes, as the Machines page and the rail's badge list them,
// built once a frame from what the window can read without waiting:
//
//     the keeper has rules, knows of a problem      the keeper's `Waiting` records, this
//     or of a saved file it cannot use              device's own left out
//     no signed rules, this is an admin's device    the control plane's `Pending` devices
//     no signed rules, a member's device            nothing
//
// The keeper is shared with the tasks that keep its rules in step: only its snapshot is taken
// under its lock (a count on the shared rules and list), and the rows are built from that
// snapshot afterwards.

#include "quorvel/desktop/admin_actions/waiting_devices.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::desktop {

// The rows for each device of `devices` whose status is `Pending`, in list order.
std::vector<WaitingDevice> waiting_from_control_devices(std::span<const proto::Device> devices);

// Walks the keeper's `Waiting` records, giving a row for each but this device's own. `admin`
// is the rules this device signs as an admin's device, or none; a row's `admin` flag needs them.
class WaitingRows {
public:
  WaitingRows(std::shared_ptr<const std::vector<proto::Waiting>> records, crypto::EndpointId own_id,
              std::shared_ptr<const mesh::Known> admin);

  // The next row, or none at the end.
  std::optional<WaitingDevice> next_waiting_row();

private:
  std::shared_ptr<const std::vector<proto::Waiting>> records_;
  crypto::EndpointId own_id_;
  std::shared_ptr<const mesh::Known> admin_;
  std::size_t at_ = 0;
};

// The list described above for the session `session`, with the network's keeper `keeper` (null
// while none is open: then the control plane's list serves).
std::vector<WaitingDevice> collect_waiting_devices(const SessionState& session,
                                                   const mesh::RulesKeeper* keeper);

// The same with the keeper that the session opened for its network, found in the process's
// table of keepers.
std::vector<WaitingDevice> collect_waiting_devices(const SessionState& session);

} // namespace quorvel::desktop
