/*
 * Runs the recurring work of an admin's device. Each pass may turn on signed rules if the network
 * is brand new, then brings the rules up to date if this device is one of their signers, and signs
 * machine certificates when that is due. Between passes it sleeps until the keeper reports a
 * change or an interval has passed. Errors are logged and left to a later pass, so a failed step
 * does not end the loop.
 */
#include "quorvel/desktop/session/admin_duties.h"

#include "fleet_log.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/rules/access/rules_views.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/saturating.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Reply = proto::ControlReply;
using Request = proto::ControlRequest;

namespace {

// Sends one request and narrows the reply to the kind the caller names; an error of the request
// itself is passed on unchanged.
template <class Answer>
asio::awaitable<base::Result<Answer>> ask_for(const mesh::RulesAsker& asker, Request request) {
  auto asking =
      mesh::request_once(asker.node, asker.control, ADMIN_QUESTION_LIMIT, std::move(request));
  base::Result<Reply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return mesh::reply_of_kind<Answer>(std::move(*reply));
}

asio::awaitable<void> wait_for_change_or_pass(base::BroadcastReceiver<std::uint64_t>& changes,
                                              base::Clock& clock) {
  // Whichever comes first ends the sleep and cancels the other. What changed is not looked at,
  // because each pass reads the keeper's state afresh.
  auto changed = changes.next();
  auto passed = clock.wait_for(ADMIN_PASS_INTERVAL);
  (void)co_await (std::move(changed) || std::move(passed));
}

} // namespace

std::optional<base::Clock::time_point>
next_signing_pass(const base::Result<mesh::SigningOutcome>& outcome, base::Clock::time_point now) {
  // No due time means that the next pass signs again, whatever the clock says. After a success,
  // the pause depends on whether any machine was signed.
  if (!outcome) {
    return std::nullopt;
  }
  return now + (outcome->signed_machines.empty()
                    ? base::Clock::duration(SIGNING_AGAIN_AFTER_NOTHING)
                    : base::Clock::duration(SIGNING_AGAIN_AFTER_SIGNING));
}

// Asks up to four questions in turn and stops at the first that rules a new network out: the rules
// are unsigned, this device is the only one and an active admin client, nobody was added too long
// ago, and there are no keys. An error is kept apart from "no", because the caller may ask again
// after an error but not after a "no".
asio::awaitable<base::Result<bool>> network_is_new(const mesh::RulesAsker& asker) {
  auto asking = mesh::ask_rules_signed(asker.node, asker.control, ADMIN_QUESTION_LIMIT);
  base::Result<mesh::RulesSignedAnswer> signed_answer = co_await std::move(asking);
  if (!signed_answer) {
    co_return std::move(signed_answer.error());
  }
  if (*signed_answer != mesh::RulesSignedAnswer::NotSigned &&
      *signed_answer != mesh::RulesSignedAnswer::NotSignedBindings) {
    co_return false;
  }
  auto listing = ask_for<Reply::Devices>(asker, Request{Request::ListDevices{}});
  base::Result<Reply::Devices> devices = co_await std::move(listing);
  if (!devices) {
    co_return std::move(devices.error());
  }
  const proto::EndpointId own = asker.node.endpoint.id();
  // Exactly one device is needed, which also makes front() valid below.
  if (devices->devices.size() != 1) {
    co_return false;
  }
  const proto::Device& only = devices->devices.front();
  if (only.id != own || only.kind != proto::DeviceKind::Client ||
      only.role != proto::MemberRole::Admin || only.status != proto::DeviceStatus::Active) {
    co_return false;
  }
  auto people = ask_for<Reply::Users>(asker, Request{Request::ListUsers{}});
  base::Result<Reply::Users> users = co_await std::move(people);
  if (!users) {
    co_return std::move(users.error());
  }
  const std::uint64_t now_ms = asker.node.runtime.clock->unix_time_ms();
  for (const proto::User& user : users->users) {
    // Saturating, so a creation time near the largest value does not wrap round and look old. With
    // an age limit of 1000 ms, a user created at 5000 still counts as new at 6000 and no longer at
    // 6001.
    if (base::saturating_add(user.created_ms, NEW_NETWORK_PEOPLE_AGE_MS) < now_ms) {
      co_return false;
    }
  }
  auto keys_asked = ask_for<Reply::Keys>(asker, Request{Request::ListKeys{}});
  base::Result<Reply::Keys> keys = co_await std::move(keys_asked);
  if (!keys) {
    co_return std::move(keys.error());
  }
  co_return keys->keys.empty();
}

// Returns false when there is nothing to do or it is not this device's task, and true once a
// change has run without error. The checks on the keeper's own state come first, so an idle pass
// asks nothing over the network.
asio::awaitable<base::Result<bool>> keep_rules_up(const mesh::RulesAsker& asker) {
  const std::shared_ptr<const mesh::KeeperState> state = asker.keeper->state();
  if (!state->known) {
    co_return false;
  }
  const proto::EndpointId own = asker.node.endpoint.id();
  const auto& signers = state->known->newest().header.signers;
  // A device that is not a signer leaves the upkeep to those that are.
  if (std::find(signers.begin(), signers.end(), own) == signers.end()) {
    co_return false;
  }
  // True when this device itself is listed as waiting again, which calls for the renewal in the
  // draft below.
  const bool waiting_again =
      std::ranges::any_of(*state->waiting, [&own](const proto::Waiting& waiting) {
        return waiting.id == own && waiting.again;
      });
  // Post-quantum keys are looked at last; the commit records them with any change.
  if (!waiting_again && state->known->claims.empty() &&
      !mesh::rules_work_pending(*asker.keeper, state->known->document, own)) {
    co_return false;
  }
  // The rules are refreshed before the draft is made. Only success matters here; the value
  // returned is not read.
  auto current = mesh::ensure_rules_current(asker, ADMIN_QUESTION_LIMIT);
  base::Result<std::shared_ptr<const mesh::Known>> known = co_await std::move(current);
  if (!known) {
    co_return std::move(known.error());
  }
  // The draft takes the claims in by itself; this device's own entry is renewed here.
  mesh::DraftChange renew = [own, waiting_again](mesh::RulesDraft& draft) -> base::Result<void> {
    // The lambda holds copies, since it is moved into the change and runs from there. If this
    // device is not waiting it alters nothing, and the change carries only what the draft took in
    // itself.
    if (waiting_again) {
      for (mesh::Member& member : draft.document.devices) {
        if (member.id == own) {
          member.renewed_ms = draft.time_ms;
        }
      }
    }
    return base::ok();
  };
  auto changing = mesh::run_signed_draft_change(asker, ADMIN_QUESTION_LIMIT, std::move(renew));
  base::Result<bool> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return true;
}

asio::awaitable<void> run_admin_duties(AdminDutiesSetup setup) {
  base::Clock& clock = *setup.asker.node.runtime.clock;
  auto executor = co_await asio::this_coro::executor;
  // Subscribed ahead of the first look at the keeper's state, so no change can fall between the
  // two.
  base::BroadcastReceiver<std::uint64_t> changes = setup.asker.keeper->subscribe(executor);
  const mesh::HttpsAsker ask_https =
      setup.ask_https ? setup.ask_https
                      : mesh::https_asker_of(setup.asker.node, setup.asker.control);
  std::optional<base::Clock::time_point> signing_due;
  for (;;) {
    if (setup.repaint) {
      setup.repaint();
    }
    // Only while the keeper knows nothing of signed rules; otherwise it stays pending.
    if (setup.new_network_flag && !setup.asker.keeper->state()->holds_anything()) {
      auto checking = network_is_new(setup.asker);
      base::Result<bool> is_new = co_await std::move(checking);
      // Starts as success and turns into an error only if turning on fails, so a plain "not new"
      // leaves no failure behind and settles the question below.
      base::Result<void> turned_on = base::ok();
      if (is_new && *is_new) {
        auto turning = mesh::turn_on_signed_rules(setup.asker, ADMIN_QUESTION_LIMIT, std::nullopt);
        base::Result<std::shared_ptr<const mesh::Known>> on = co_await std::move(turning);
        if (on) {
          setup.new_network_flag->store(true);
          if (setup.repaint) {
            setup.repaint();
          }
        } else {
          turned_on = std::move(on.error());
        }
      }
      const base::Error* failure =
          !is_new ? &is_new.error() : (!turned_on ? &turned_on.error() : nullptr);
      if (failure == nullptr) {
        // The pointer doubles as the mark that the question is still open. Clearing it after a
        // clear answer, yes or no, keeps later passes from asking again.
        setup.new_network_flag = nullptr;
      } else {
        detail::fleet_logger().debug(NETWORK_NEW_UNKNOWN_FORMAT, *failure);
        // A refusal is the control plane's answer; after anything else the next pass asks again.
        if (mesh::control_refusal(*failure) != nullptr) {
          setup.new_network_flag = nullptr;
        }
      }
    }
    auto upkeep = keep_rules_up(setup.asker);
    // A failure is only logged, and the certificates below still get their turn.
    if (base::Result<bool> kept = co_await std::move(upkeep); !kept) {
      detail::fleet_logger().warn(RULES_UPKEEP_FAILED_FORMAT, kept.error());
    }
    // Changes can wake the loop at any moment; the due time keeps signing from running at each of
    // them.
    if (!signing_due || clock.now() >= *signing_due) {
      auto signing = mesh::sign_machine_certificates(setup.asker, ask_https, setup.state_folder,
                                                     ADMIN_QUESTION_LIMIT);
      base::Result<mesh::SigningOutcome> signed_now = co_await std::move(signing);
      if (!signed_now) {
        detail::fleet_logger().warn(HTTPS_SIGNING_FAILED_FORMAT, signed_now.error());
      }
      // The clock is read again, so the pause counts from the end of the signing, however long it
      // took. After a failure this is empty, and the next pass tries again.
      signing_due = next_signing_pass(signed_now, clock.now());
    }
    co_await wait_for_change_or_pass(changes, clock);
  }
}

} // namespace quorvel::desktop
