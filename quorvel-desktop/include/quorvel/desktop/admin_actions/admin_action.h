#pragma once
// What every change that an admin makes from a page shares: how long each exchange with the
// control plane may take, and the one control request of a network whose rules are not signed.
//
//     bring the rules current        its failure is the action's
//     rules not signed               one control request, one expected kind of answer
//     rules signed                   `mesh::run_signed_change` with the action's draft step
//
// The actions run on the runtime, started into a page's slot (`start_action`); they never touch
// page state. Nothing is retried here: a failed connection fails the action at once, and only
// the signed change tries again when another admin's version came first.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>
#include <utility>

namespace quorvel::desktop {

// How long reaching the control plane, and each exchange with it, may take.
inline constexpr std::chrono::seconds ADMIN_ACTION_LIMIT{20};
// "{}" is the label of the machine or computer whose devices were removed.
inline constexpr std::string_view REMOVED_FROM_NETWORK = "{} removed from the network";

// `request` on a connection of its own and the answer of kind `Answer`. A refusal of the
// control plane fails with its message ("only admin devices can do this" for a device that is
// not an admin's), an answer of another kind with "unexpected response: " and its debug form.
template <class Answer>
boost::asio::awaitable<base::Result<Answer>> ask_control_for(const mesh::RulesAsker& asker,
                                                             proto::ControlRequest request) {
  auto asking =
      mesh::request_once(asker.node, asker.control, ADMIN_ACTION_LIMIT, std::move(request));
  base::Result<proto::ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return mesh::reply_of_kind<Answer>(std::move(*reply));
}

} // namespace quorvel::desktop
