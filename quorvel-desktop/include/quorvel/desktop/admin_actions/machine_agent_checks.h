#pragma once
// What a machine's details ask its agent in the background: its keep-awake state, a switch of
// it, and how this computer reaches it. Each outcome lands in a slot of the open details and
// asks for a frame; the window only reads the slots.
//
//     details open, machine online with access   ask_machine_keep_awake    -> keep-awake slot
//     the switch flipped                         switch_machine_keep_awake -> the same slot
//     "Check the connection"                     check_machine_connection  -> its own slot,
//                                                the check before it aborted
//
// Keep-awake is the agent's to do; the app only asks. A slot that the details dropped is still
// written by the action that holds it, and read by nobody.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/connection_check.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace quorvel::desktop {

// How long the agent may take to answer a keep-awake question or switch.
inline constexpr std::chrono::seconds KEEP_AWAKE_LIMIT{20};

// The latest keep-awake outcome of one open machine details; the ask and each switch replace it.
using KeepAwakeSlot = TypedActionSlot<proto::AwakeState>;

// Whether opening the details asks the machine: only an online machine that grants access.
bool asks_keep_awake(const proto::Device& machine);

// The state as the machine reports it (`target.timeout` is replaced by KEEP_AWAKE_LIMIT).
boost::asio::awaitable<base::Result<proto::AwakeState>>
ask_machine_keep_awake(mesh::AgentTarget target);

// Sets the opposite of `shown_on`, what the details showed when the switch was flipped, and
// gives the state the machine then reports.
boost::asio::awaitable<base::Result<proto::AwakeState>>
switch_machine_keep_awake(mesh::AgentTarget target, bool shown_on);

// Runs a keep-awake action whose outcome replaces what `slot` holds, then asks for a frame.
void start_keep_awake_action(const ActionRunner& runner,
                             boost::asio::awaitable<base::Result<proto::AwakeState>> action,
                             std::shared_ptr<KeepAwakeSlot> slot);

// Starts a connection check into a new slot in place of the check `running` held, which is
// aborted with its slot, so that only the newest check is ever shown.
void check_machine_connection(
    const ActionRunner& runner, mesh::AgentTarget target,
    std::optional<StartedTypedAction<mesh::ConnectionCheckReport>>& running);

} // namespace quorvel::desktop
