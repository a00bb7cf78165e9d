#pragma once
// Bringing a network's signed rules current before an action that reads or changes what they
// decide, and asking whether a network's rules are signed at all.
//
// An action works on the newest rules the control plane knows where it can; where it cannot
// but the device keeps rules, it goes on with the kept ones and the keeper's problem text says
// why. While the rules sync task keeps the keeper in step (`in_step`), nothing is asked.

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace quorvel::mesh {

// What the control plane says of a network's rules.
enum class RulesSignedAnswer {
  // The question failed on the way while the connection stood; read as a control plane that
  // does not know signed rules.
  NotKnown = 0,
  // No signed version, and no post-quantum binding asked for; also any other answer.
  NotSigned = 1,
  // No signed version yet, and the first one is to bind its signer's post-quantum key.
  NotSignedBindings = 2,
  // There is a newest signed version.
  Signed = 3,
};

// Asks on the control protocol (`SignedRules`), connecting and answering within `limit`. Fails
// as `connect_control_plane` does, with "the control plane does not answer" (TimedOut) when
// the answer does not come in time, and with the question's failure when the connection ended
// with it (a control plane that stops ends its connections so: it was not asked at all); a
// question that fails otherwise is `NotKnown`.
boost::asio::awaitable<base::Result<RulesSignedAnswer>>
ask_rules_signed(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit);

// The kept rules after bringing them current: at once while the keeper is in step; none when
// the keeper holds nothing and the control plane does not say that the rules are signed;
// otherwise after `sync_rules_with_control`. A failed sync with kept rules becomes the
// keeper's problem and the kept rules are given; without kept rules it is returned, as are the
// failures of `ask_rules_signed`.
boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
ensure_rules_current(RulesAsker asker, base::Clock::duration limit);

// `ensure_rules_current` for callers that need no rules: a refusal that the control plane
// stated (`ControlRefused`) counts as success.
boost::asio::awaitable<base::Result<void>> try_ensure_rules_current(RulesAsker asker,
                                                                    base::Clock::duration limit);

// After a sync (whose failure gives none): the kept rules when they are this device's own
// first version, for a network whose control plane says it has signed rules already. With
// `recovery`, when the newest version carries exactly that recovery key; without, when it is
// version 1, signed by this device and carries no recovery key.
boost::asio::awaitable<std::shared_ptr<const Known>>
signed_rules_are_own(RulesAsker asker, base::Clock::duration limit,
                     std::optional<proto::EndpointId> recovery);

// After a sync (whose failure gives none): the kept rules when this device signs the next
// version and the newest version carries exactly `recovery`.
boost::asio::awaitable<std::shared_ptr<const Known>>
recovery_key_in_effect(RulesAsker asker, base::Clock::duration limit, proto::EndpointId recovery);

} // namespace quorvel::mesh
