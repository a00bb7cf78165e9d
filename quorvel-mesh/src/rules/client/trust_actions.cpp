/*
 * Carries out the actions on a network's recovery code and its signing: writing or removing a
 * code, turning signing on, and taking the network back with an old code. `apply_trust_action`
 * picks the coroutine by the kind of action. A code is turned into keys here, and a draft receives
 * only the recovery key's id and a digest of the post-quantum public key. An answer can be lost
 * after the control plane has acted, so a failed write or take-back that was not refused is
 * checked against the rules in force before it is reported.
 */
#include "quorvel/mesh/rules/client/trust_actions.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_push.h"
#include "quorvel/mesh/rules/client/rules_recovery.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "rules/refusal.h"

#include <functional>
#include <memory>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// Whether the newest version holds `recovery` as the code in force: its key, and with
// `post_quantum` its post-quantum digest as well.
bool holds_recovery(const Known& rules, const std::optional<DraftRecovery>& recovery,
                    bool post_quantum) {
  // Without a wanted recovery this compares with an empty key, so a removed code is confirmed when
  // the newest header names none.
  const std::optional<EndpointId> key =
      recovery ? std::optional<EndpointId>(recovery->key) : std::nullopt;
  if (rules.newest().header.recovery != key) {
    return false;
  }
  // With no code wanted there is no digest to compare, and the key alone settles it.
  if (!post_quantum || !recovery) {
    return true;
  }
  // Rules without a post-quantum part fail here even though the key matched.
  return rules.document.pq && rules.document.pq->recovery == recovery->pq;
}

// With `post_quantum`, the code's post-quantum half must go into the rules: a network whose
// rules have no post-quantum part and whose control plane does not seal has nowhere to hold it,
// and is refused before anything is handed in.
asio::awaitable<base::Result<void>> write_recovery_code(std::optional<std::string> code,
                                                        bool post_quantum, RulesAsker asker) {
  // Stays empty when no code is given, and the step then sets the draft's recovery to nothing.
  std::optional<DraftRecovery> recovery;
  if (code) {
    base::Result<DraftRecovery> of_code = recovery_of_code(*code);
    if (!of_code) {
      co_return std::move(of_code.error());
    }
    recovery = *of_code;
  }
  // The step may run on several drafts, so it holds its own copy of the recovery and a share of
  // the keeper, and reads `sealing` anew on each run.
  std::function<base::Result<bool>(RulesDraft&)> step =
      [recovery, post_quantum, keeper = asker.keeper](RulesDraft& draft) -> base::Result<bool> {
    if (post_quantum && recovery && !draft.document.pq && !keeper->state()->sealing) {
      return base::refusal(base::ErrorKind::Unsupported, CONTROL_KEEPS_NO_PQ_SIGNATURES);
    }
    draft.recovery = recovery;
    return true;
  };
  auto changing = run_signed_change(asker, TRUST_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<bool>> changed = co_await std::move(changing);
  if (changed) {
    // Tests whether the optional is empty, not the bool inside it. Empty stands for rules that are
    // not signed; the step's `true` is never read.
    if (!*changed) {
      co_return base::refusal(base::ErrorKind::NotFound, RULES_NOT_SIGNED);
    }
    co_return base::ok();
  }
  // A refusal leaves no doubt about the outcome, so it is returned without a sync.
  if (control_refusal(changed.error()) != nullptr) {
    co_return std::move(changed.error());
  }
  // The control plane may have taken the version while its answer was lost.
  auto syncing = sync_rules_with_control(asker, TRUST_ACTION_LIMIT);
  base::Result<std::shared_ptr<const Known>> synced = co_await std::move(syncing);
  // Without a sync it cannot be told which code is in force, so the first error goes back with
  // that doubt added.
  if (!synced) {
    co_return std::move(changed.error()).context("{}", NOT_CERTAIN_WHICH_CODE);
  }
  if (holds_recovery(**synced, recovery, post_quantum)) {
    co_return base::ok();
  }
  co_return std::move(changed.error());
}

// The old code's keys: its recovery key signs the take-back version, sealed with its
// post-quantum pair.
base::Result<SigningKeys> code_signing_keys(std::string_view code) {
  // Both halves come from the same code, and the failure of either fails the whole, so the caller
  // never gets half a set of keys.
  base::Result<crypto::Ed25519SecretKey> ed = recovery_key_from_code(code);
  if (!ed) {
    return std::move(ed.error());
  }
  base::Result<crypto::MlDsa65KeyPair> pq = recovery_pq_key_from_code(code);
  if (!pq) {
    return std::move(pq.error());
  }
  return SigningKeys{std::move(*ed), std::move(*pq)};
}

// One version of the take-back drafted on `recovered` and signed with the old code's keys.
base::Result<std::optional<SealedVersion>> take_back_version(const RecoveredRules& recovered,
                                                             const SigningKeys& device_keys,
                                                             const SigningKeys& old_code,
                                                             const DraftRecovery& renewed,
                                                             const KeeperState& state) {
  base::Result<RulesDraft> draft =
      begin_rules_draft(*recovered.rules, device_keys.id(), base::unix_time_ms());
  if (!draft) {
    return std::move(draft.error());
  }
  // The device is taken back under the id, name, place and email found in the recovered rules.
  const Admission admission{recovered.own.id, recovered.own.name, recovered.own.place,
                            recovered.own.email};
  if (base::Result<void> back = take_back_in_draft(*draft, admission); !back) {
    return std::move(back.error());
  }
  // The new code goes into the very version that the old code signs, so taking the network back
  // and replacing the code happen together or not at all.
  draft->recovery = renewed;
  // Binds this device's own keys, although the signature below is made with those of the old code.
  bind_device_pq_key(draft->document, device_keys,
                     state.sealing ? MissingPqPart::Create : MissingPqPart::Leave, *state.bindings);
  return sign_rules_draft(std::move(*draft), recovered.rules.get(), old_code);
}

asio::awaitable<base::Result<void>> take_network_back(std::string old_code, std::string new_code,
                                                      RulesAsker asker) {
  // Both codes and the device's keys are worked out before anything is asked, so a mistyped code
  // fails without any effect on the network.
  base::Result<SigningKeys> old_keys = code_signing_keys(old_code);
  if (!old_keys) {
    co_return std::move(old_keys.error());
  }
  base::Result<DraftRecovery> renewed = recovery_of_code(new_code);
  if (!renewed) {
    co_return std::move(renewed.error());
  }
  base::Result<SigningKeys> device_keys = device_signing_keys(*asker.key);
  if (!device_keys) {
    co_return std::move(device_keys.error());
  }

  auto asking = ask_rules_signed(asker.node, asker.control, TRUST_ACTION_LIMIT);
  base::Result<RulesSignedAnswer> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  // Only Signed goes on; a control plane that does not know signed rules gets the same refusal as
  // one that has none.
  if (*answer != RulesSignedAnswer::Signed) {
    co_return base::refusal(base::ErrorKind::NotFound, RULES_NOT_SIGNED);
  }
  // An earlier take-back whose answer was lost went through already.
  auto checking = recovery_key_in_effect(asker, TRUST_ACTION_LIMIT, renewed->key);
  if (co_await std::move(checking)) {
    co_return base::ok();
  }

  // Each attempt recovers the rules again, because a push that was behind means that the draft
  // rested on rules that are no longer the newest.
  for (std::size_t attempt = 0; attempt < MAX_SIGNED_CHANGE_ATTEMPTS; ++attempt) {
    auto recovering = recover_with_code(asker, old_keys->ed, TRUST_ACTION_LIMIT);
    base::Result<RecoveredRules> recovered = co_await std::move(recovering);
    if (!recovered) {
      co_return std::move(recovered.error());
    }
    base::Result<std::optional<SealedVersion>> sealed =
        take_back_version(*recovered, *device_keys, *old_keys, *renewed, *asker.keeper->state());
    if (!sealed) {
      co_return std::move(sealed.error());
    }
    // `run_signed_draft_change` counts an empty result as success, but here it is refused: without
    // a version the network has not been taken back.
    if (!*sealed) {
      co_return detail::typed_refusal(NOTHING_TO_CHANGE);
    }
    auto pushing = push_rules_to_control(
        asker, recovered->rules, rules_versions_of(std::move(**sealed)), TRUST_ACTION_LIMIT);
    base::Result<RulesPush> pushed = co_await std::move(pushing);
    if (!pushed) {
      if (control_refusal(pushed.error()) != nullptr) {
        co_return std::move(pushed.error());
      }
      // The push may have arrived although its answer did not, so the new key is looked for before
      // the failure is reported.
      auto confirming = recovery_key_in_effect(asker, TRUST_ACTION_LIMIT, renewed->key);
      if (co_await std::move(confirming)) {
        co_return base::ok();
      }
      co_return std::move(pushed.error());
    }
    switch (*pushed) {
    case RulesPush::Kept:
      // Being kept by the control plane is not enough: this device must hold the rules itself as
      // well.
      if (!asker.keeper->known()) {
        co_return detail::refusal(RULES_NOT_KEPT);
      }
      co_return base::ok();
    case RulesPush::Behind:
      break;
    }
  }
  co_return base::refusal(base::ErrorKind::Busy, OTHERS_KEEP_CHANGING_RULES);
}

} // namespace

// Reduces a code to what may stand in the rules: the public key as an id, and a digest of the
// post-quantum public key. The same code gives both, and the failure of either fails the call.
base::Result<DraftRecovery> recovery_of_code(std::string_view code) {
  // The code's signing key lives only inside this call.
  base::Result<crypto::Ed25519SecretKey> key = recovery_key_from_code(code);
  if (!key) {
    return std::move(key.error());
  }
  const EndpointId recovery(key->public_key());
  base::Result<crypto::MlDsa65KeyPair> pq = recovery_pq_key_from_code(code);
  if (!pq) {
    return std::move(pq.error());
  }
  return DraftRecovery{recovery, pq_key_digest(pq->public_key)};
}

asio::awaitable<base::Result<void>> apply_trust_action(TrustAction action, RulesAsker asker) {
  // This kind and the next share one coroutine and differ only in the flag. With false, a network
  // that has nowhere to hold the post-quantum half still accepts the code; with true it is
  // refused.
  if (auto* written = std::get_if<TrustAction::NewRecoveryCode>(&action.value)) {
    auto writing = write_recovery_code(std::move(written->code), false, std::move(asker));
    co_return co_await std::move(writing);
  }
  if (auto* made_pq = std::get_if<TrustAction::PostQuantumCode>(&action.value)) {
    auto writing = write_recovery_code(std::move(made_pq->code), true, std::move(asker));
    co_return co_await std::move(writing);
  }
  // The rules that were turned on are dropped here, and the caller learns only of success or
  // failure.
  if (auto* turning_on = std::get_if<TrustAction::TurnOnSigning>(&action.value)) {
    auto turning =
        turn_on_signed_rules(std::move(asker), TRUST_ACTION_LIMIT, std::move(turning_on->code));
    base::Result<std::shared_ptr<const Known>> turned = co_await std::move(turning);
    if (!turned) {
      co_return std::move(turned.error());
    }
    co_return base::ok();
  }
  // The other kinds have returned by now, so TakeBack is what remains. `std::get` throws on
  // anything else, so a new kind of action needs its own branch above this line.
  auto& back = std::get<TrustAction::TakeBack>(action.value);
  auto taking =
      take_network_back(std::move(back.old_code), std::move(back.new_code), std::move(asker));
  co_return co_await std::move(taking);
}

} // namespace quorvel::mesh
