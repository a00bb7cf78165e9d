/*
 * Applies a change to a draft of the signed rules, signs it and pushes it to the control plane,
 * starting over when another version got there first. Each round drafts from the newest rules it
 * has, lets the caller's `change` edit the draft, binds the device's post-quantum key, signs and
 * pushes. A push that is behind leads to a sync and a fresh draft, up to a fixed number of
 * attempts. A read-only companion hands out such a draft without signing it.
 */
#include "quorvel/mesh/rules/client/signed_change.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_push.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"

#include "quorvel/proto/control_error.h"

#include "rules/refusal.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// The signers named in the newest version decide who may sign the one after it.
bool signs_next(const Known& rules, const proto::EndpointId& device) {
  const auto& signers = rules.newest().header.signers;
  return std::find(signers.begin(), signers.end(), device) != signers.end();
}

} // namespace

// False means that there are no signed rules, and `change` has not run. True covers both a version
// that was kept and a draft that left nothing to seal. `change` may run several times, each time
// on a new draft, so anything it does outside the draft must bear repeating.
asio::awaitable<base::Result<bool>>
run_signed_draft_change(RulesAsker asker, base::Clock::duration limit, DraftChange change) {
  assert(asker.key != nullptr && "a signed change is signed with this device's key");
  auto ensuring = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
  if (!current) {
    co_return std::move(current.error());
  }
  if (!*current) {
    co_return false;
  }
  std::shared_ptr<const Known> rules = std::move(*current);
  base::Result<SigningKeys> keys = device_signing_keys(*asker.key);
  if (!keys) {
    co_return std::move(keys.error());
  }
  const proto::EndpointId device = keys->id();

  for (std::size_t attempt = 0; attempt < MAX_SIGNED_CHANGE_ATTEMPTS; ++attempt) {
    // Checked again on every attempt: the newer version may have taken the admin role away.
    if (!signs_next(*rules, device)) {
      co_return base::refusal(base::ErrorKind::PermissionDenied, proto::ONLY_ADMIN_DEVICES);
    }
    base::Result<RulesDraft> draft = begin_rules_draft(*rules, device, base::unix_time_ms());
    if (!draft) {
      co_return std::move(draft.error());
    }
    if (base::Result<void> changed = change(*draft); !changed) {
      co_return std::move(changed.error());
    }
    // One snapshot serves both the sealing choice and the bindings, so the two belong to the same
    // state.
    const std::shared_ptr<const KeeperState> state = asker.keeper->state();
    bind_device_pq_key(draft->document, *keys,
                       state->sealing ? MissingPqPart::Create : MissingPqPart::Leave,
                       *state->bindings);
    base::Result<std::optional<SealedVersion>> sealed =
        sign_rules_draft(std::move(*draft), rules.get(), *keys);
    if (!sealed) {
      co_return std::move(sealed.error());
    }
    // Nothing sealed means nothing to push, and the change counts as done.
    if (!*sealed) {
      co_return true;
    }
    auto pushing =
        push_rules_to_control(asker, rules, rules_versions_of(std::move(**sealed)), limit);
    base::Result<RulesPush> pushed = co_await std::move(pushing);
    if (!pushed) {
      co_return std::move(pushed.error());
    }
    switch (*pushed) {
    case RulesPush::Kept:
      co_return true;
    case RulesPush::Behind:
      // Leaves only the switch; the sync below then brings the rules for the next attempt.
      break;
    }
    auto syncing = sync_rules_with_control(asker, limit);
    base::Result<std::shared_ptr<const Known>> newer = co_await std::move(syncing);
    if (!newer) {
      co_return std::move(newer.error());
    }
    rules = std::move(*newer);
  }
  // Reached only when every attempt was answered with Behind.
  co_return base::refusal(base::ErrorKind::Busy, OTHERS_KEEP_CHANGING_RULES);
}

// Empty when the rules are not signed, and a refusal when this device is not a signer or has no
// directory. The draft is only handed out: nothing here signs or pushes it.
asio::awaitable<base::Result<std::optional<RulesDraft>>>
read_signed_rules_draft(RulesAsker asker, base::Clock::duration limit) {
  auto bringing = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> rules = co_await std::move(bringing);
  if (!rules) {
    co_return std::move(rules.error());
  }
  const std::shared_ptr<const Known>& known = *rules;
  if (!known) {
    co_return std::optional<RulesDraft>{};
  }
  const EndpointId own = asker.node.endpoint.id();
  const auto& signers = known->newest().header.signers;
  if (!known->directory || std::find(signers.begin(), signers.end(), own) == signers.end()) {
    co_return base::Error(std::string(proto::ONLY_ADMIN_DEVICES),
                          base::ErrorKind::PermissionDenied);
  }
  base::Result<RulesDraft> draft = begin_rules_draft(*known, own, base::unix_time_ms());
  if (!draft) {
    co_return std::move(draft.error());
  }
  co_return std::optional<RulesDraft>(std::move(*draft));
}

} // namespace quorvel::mesh
