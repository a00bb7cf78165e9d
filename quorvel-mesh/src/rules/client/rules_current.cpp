/*
 * Finds out whether the control plane holds signed rules and brings the kept ones up to date
 * before they are used. A keeper that holds nothing first asks whether there is anything to
 * follow; one that holds something goes straight to a sync. When a sync fails, rules already kept
 * are still handed out and the failure is reported to the keeper. The last two functions sync as
 * well, then test the newest version for a condition and give the rules only if it is met.
 */
#include "quorvel/mesh/rules/client/rules_current.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/exchange.h"

#include "header_signers.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// A reply of another kind reads as NotSigned. Without a newest version, `keeps_signed_rules` tells
// a control plane that could keep signed rules from one that does not.
RulesSignedAnswer read_signed_answer(const proto::ControlReply& reply) {
  const auto* answer = std::get_if<proto::ControlReply::SignedRules>(&reply.value);
  if (answer == nullptr) {
    return RulesSignedAnswer::NotSigned;
  }
  if (answer->newest) {
    return RulesSignedAnswer::Signed;
  }
  return answer->keeps_signed_rules ? RulesSignedAnswer::NotSignedBindings
                                    : RulesSignedAnswer::NotSigned;
}

// The kept rules after a sync whose failure is dropped.
asio::awaitable<std::shared_ptr<const Known>> synced_rules(RulesAsker asker,
                                                           base::Clock::duration limit) {
  auto syncing = sync_rules_with_control(asker, limit);
  base::Result<std::shared_ptr<const Known>> synced = co_await std::move(syncing);
  // Null stands for a failed sync and for a sync that found no rules alike; the callers treat both
  // as a no.
  co_return synced ? std::move(*synced) : nullptr;
}

using detail::is_signer_of;

} // namespace

asio::awaitable<base::Result<RulesSignedAnswer>>
ask_rules_signed(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  // The deadline is set before connecting, so time spent on the connection is taken from the time
  // left for the answer.
  ControlDeadline deadline = control_deadline(clock, limit);
  auto connecting = connect_control_plane(std::move(node), std::move(control), limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  proto::ControlRequestEnvelope envelope{
      proto::CONTROL_REQUEST_VERSION, proto::ControlRequest{proto::ControlRequest::SignedRules{}}};
  auto exchange =
      proto::send_control_request<proto::ControlReply>(*connection, std::move(envelope));
  auto answering = answer_before(clock, deadline, *connection, std::move(exchange));
  base::Result<proto::ControlReply> reply = co_await std::move(answering);
  if (!reply) {
    // Both the kind and the text must match: only the control plane's own missed deadline is
    // returned here, while another timeout goes on to the check below.
    if (reply.error().is(base::ErrorKind::TimedOut) &&
        reply.error().message() == CONTROL_DOES_NOT_ANSWER_TEXT) {
      co_return std::move(reply.error());
    }
    // Read as not known, the loss would keep a keeper that holds nothing from following the
    // rules for the sync's long wait: the first rules signed meanwhile would not reach it.
    if (connection->close_reason()) {
      co_return std::move(reply.error());
    }
    // The connection is still open but the question got no usable reply, so the answer is unknown
    // rather than an error.
    co_return RulesSignedAnswer::NotKnown;
  }
  co_return read_signed_answer(*reply);
}

// Success has two forms: a pointer to the rules, or null when there are none to follow. Callers
// must check for both an error and null before using the result.
asio::awaitable<base::Result<std::shared_ptr<const Known>>>
ensure_rules_current(RulesAsker asker, base::Clock::duration limit) {
  RulesKeeper& keeper = *asker.keeper;
  if (keeper.in_step()) {
    co_return keeper.known();
  }
  if (!keeper.state()->holds_anything()) {
    auto asking = ask_rules_signed(asker.node, asker.control, limit);
    base::Result<RulesSignedAnswer> answer = co_await std::move(asking);
    if (!answer) {
      co_return std::move(answer.error());
    }
    // NotKnown ends here too, so a control plane that cannot answer is treated like one without
    // signed rules.
    if (*answer != RulesSignedAnswer::Signed) {
      co_return nullptr;
    }
  }
  auto syncing = sync_rules_with_control(asker, limit);
  base::Result<std::shared_ptr<const Known>> synced = co_await std::move(syncing);
  if (synced) {
    co_return std::move(*synced);
  }
  // Older rules are better than none: the caller gets them as a success, and only the keeper's
  // problem shows that the sync failed. The error is returned only when nothing is kept.
  std::shared_ptr<const Known> kept = keeper.known();
  if (!kept) {
    co_return std::move(synced.error());
  }
  keeper.report_problem(synced.error().chain_text());
  co_return kept;
}

// A refusal by the control plane also counts as success, so ok does not prove that the rules are
// current; only other failures are passed on.
asio::awaitable<base::Result<void>> try_ensure_rules_current(RulesAsker asker,
                                                             base::Clock::duration limit) {
  auto ensuring = ensure_rules_current(std::move(asker), limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
  if (!current && control_refusal(current.error()) == nullptr) {
    co_return std::move(current.error());
  }
  co_return base::ok();
}

asio::awaitable<std::shared_ptr<const Known>>
signed_rules_are_own(RulesAsker asker, base::Clock::duration limit,
                     std::optional<proto::EndpointId> recovery) {
  const proto::EndpointId device = asker.node.endpoint.id();
  auto syncing = synced_rules(std::move(asker), limit);
  std::shared_ptr<const Known> kept = co_await std::move(syncing);
  if (!kept) {
    co_return nullptr;
  }
  const proto::SignedHeader& newest = kept->newest();
  // With a recovery key given, only that key in the newest version is compared, not who signed it.
  // Without one, the rules are this device's own only as version 1, made by it and with no
  // recovery key; a version 2 gives null even if this device made it.
  if (recovery) {
    co_return newest.header.recovery == recovery ? kept : nullptr;
  }
  const bool own_first =
      newest.header.number == 1 && newest.by == device && !newest.header.recovery;
  co_return own_first ? kept : nullptr;
}

asio::awaitable<std::shared_ptr<const Known>>
recovery_key_in_effect(RulesAsker asker, base::Clock::duration limit, proto::EndpointId recovery) {
  const proto::EndpointId device = asker.node.endpoint.id();
  auto syncing = synced_rules(std::move(asker), limit);
  std::shared_ptr<const Known> kept = co_await std::move(syncing);
  if (!kept) {
    co_return nullptr;
  }
  const proto::SignedHeader& newest = kept->newest();
  // Both halves are needed: the recovery key must be the one in the newest version, and this
  // device must be among that version's signers.
  const bool in_effect = is_signer_of(newest, device) && newest.header.recovery == recovery;
  co_return in_effect ? kept : nullptr;
}

} // namespace quorvel::mesh
