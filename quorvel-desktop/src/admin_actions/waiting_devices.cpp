/*
 * Carries out the answer to a device that waits to join. A refusal is a removal, wherever the
 * device was listed. An approval takes one of three paths: a device without a record in the rules
 * is approved by a control request; for one with a record, a device that signs the rules changes
 * them itself, while any other sends a vouch and then checks whether that was enough. Success is a
 * text that names the device.
 */
#include "quorvel/desktop/admin_actions/waiting_devices.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/device_removal.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

// fmt::runtime moves the check of the text to run time: a constant with a malformed placeholder,
// or one that needs a second argument, compiles and then throws here.
std::string approved_text(const WaitingDevice& device) {
  return fmt::format(fmt::runtime(DEVICE_APPROVED_TEXT), device.name);
}

bool signs_rules(const mesh::Known& rules, const crypto::EndpointId& device) {
  const auto& signers = rules.newest().header.signers;
  return std::find(signers.begin(), signers.end(), device) != signers.end();
}

asio::awaitable<base::Result<std::string>> approve_by_control(mesh::RulesAsker asker,
                                                              WaitingDevice device) {
  proto::ControlRequest request{proto::ControlRequest::ApproveDevice{device.id.to_string()}};
  auto asking =
      mesh::request_once(asker.node, asker.control, WAITING_DEVICE_LIMIT, std::move(request));
  base::Result<proto::ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (auto approved = mesh::reply_of_kind<proto::ControlReply::Approved>(std::move(*reply));
      !approved) {
    co_return std::move(approved.error());
  }
  co_return approved_text(device);
}

// Needs device.in_rules to be set: it is dereferenced without a check, and
// admit_or_refuse_waiting_device tests it before coming here.
asio::awaitable<base::Result<std::string>> admit_as_admin(mesh::RulesAsker asker,
                                                          WaitingDevice device) {
  const proto::Waiting waiting = *device.in_rules;
  // The step holds `waiting` by reference. That works because this coroutine's frame, with the
  // copy in it, stays alive until the change has been awaited; a change left running after the
  // return would read a dead record.
  std::function<base::Result<proto::Device>(mesh::RulesDraft&)> step =
      [&waiting](mesh::RulesDraft& draft) {
        return mesh::admit_device_in_draft(draft, waiting);
      };
  auto changing = mesh::run_signed_change(std::move(asker), WAITING_DEVICE_LIMIT, std::move(step));
  base::Result<std::optional<proto::Device>> admitted = co_await std::move(changing);
  if (!admitted) {
    co_return std::move(admitted.error());
  }
  // The change can succeed and still hold no device, so both layers are checked.
  if (!*admitted) {
    co_return base::Error(std::string(RULES_NOT_SIGNED_ANY_MORE), base::ErrorKind::Unsupported);
  }
  co_return approved_text(device);
}

// `rules` is a reference used across suspensions, so the caller has to keep the snapshot alive
// until this ends. Like admit_as_admin, it needs device.in_rules.
asio::awaitable<base::Result<std::string>>
vouch_as_member(mesh::RulesAsker asker, WaitingDevice device, const mesh::Known& rules) {
  const proto::Waiting& waiting = *device.in_rules;
  base::Result<proto::ClaimProof::Vouch> vouch =
      make_vouch_claim(rules, waiting, *asker.key, rules.newest_number(), base::unix_time_ms());
  if (!vouch) {
    co_return std::move(vouch.error());
  }
  proto::TrustRequest request{
      proto::TrustRequest::Claim{waiting.id, waiting.place, proto::ClaimProof{std::move(*vouch)}}};
  auto asking = mesh::ask_rules_over_trust(asker.node, asker.control, std::move(request),
                                           WAITING_DEVICE_LIMIT);
  if (base::Result<proto::TrustReply> sent = co_await std::move(asking); !sent) {
    co_return std::move(sent.error());
  }
  // A sent claim does not tell whether it sufficed. The rules are synced again and their claims
  // sorted into members, and the device counts as let in only if its id is among them.
  auto syncing = mesh::sync_rules_with_control(asker, WAITING_DEVICE_LIMIT);
  base::Result<std::shared_ptr<const mesh::Known>> synced = co_await std::move(syncing);
  if (!synced) {
    co_return std::move(synced.error());
  }
  if (!*synced) {
    co_return base::Error(std::string(RULES_NOT_SIGNED_ANY_MORE), base::ErrorKind::Unsupported);
  }
  const std::vector<mesh::Member> members =
      mesh::sort_claims_into_members(**synced, base::unix_time_ms());
  const bool member = std::any_of(members.begin(), members.end(),
                                  [&](const mesh::Member& one) { return one.id == device.id; });
  // The vouch has been sent by now: this error says that it did not make the device a member, and
  // it takes nothing back.
  if (!member) {
    co_return base::Error(std::string(ADMIN_HAS_TO_SAY_YES), base::ErrorKind::PermissionDenied);
  }
  co_return approved_text(device);
}

} // namespace

base::Result<proto::ClaimProof::Vouch>
make_vouch_claim(const mesh::Known& rules, const proto::Waiting& waiting,
                 const mesh::DeviceKey& key, std::uint64_t number, std::uint64_t time_ms) {
  base::Result<mesh::SigningKeys> keys = mesh::device_signing_keys(key);
  if (!keys) {
    return std::move(keys.error());
  }
  // The claim is signed while its sig is still empty, and the signature is filled in afterwards.
  // Key id, number and time belong to the proof given to claim_message, so they have to be final
  // before that call.
  proto::ClaimProof proof{proto::ClaimProof::Vouch{keys->id(), number, time_ms, {}}};
  auto sig =
      keys->ed.sign(mesh::claim_message(rules.document.id, waiting.id, waiting.place, proof));
  if (!sig) {
    return base::Error(std::string(NO_VOUCH_SIGNATURE), base::ErrorKind::Other);
  }
  auto vouch = std::get<proto::ClaimProof::Vouch>(std::move(proof.value));
  vouch.sig.assign(sig->begin(), sig->end());
  return vouch;
}

asio::awaitable<base::Result<std::string>>
admit_or_refuse_waiting_device(mesh::RulesAsker asker, WaitingDevice device, bool approve) {
  const std::string id_text = device.id.to_string();
  if (!approve) {
    auto removing = mesh::remove_device_as_admin(id_text, std::move(asker), WAITING_DEVICE_LIMIT);
    if (base::Result<proto::Device> refused = co_await std::move(removing); !refused) {
      co_return std::move(refused.error());
    }
    co_return fmt::format(fmt::runtime(DEVICE_REFUSED_TEXT), device.name);
  }
  if (!device.in_rules) {
    co_return co_await approve_by_control(std::move(asker), std::move(device));
  }
  // The choice between signing and vouching depends on the newest signers, so the rules are
  // brought up to date before it is made.
  auto ensuring = mesh::ensure_rules_current(asker, WAITING_DEVICE_LIMIT);
  base::Result<std::shared_ptr<const mesh::Known>> current = co_await std::move(ensuring);
  if (!current) {
    co_return std::move(current.error());
  }
  if (!*current) {
    co_return base::Error(std::string(RULES_NOT_SIGNED_ANY_MORE), base::ErrorKind::Unsupported);
  }
  if (signs_rules(**current, asker.node.endpoint.id())) {
    co_return co_await admit_as_admin(std::move(asker), std::move(device));
  }
  // This local pointer keeps the snapshot alive while vouch_as_member, which holds only a
  // reference to it, is suspended.
  const std::shared_ptr<const mesh::Known> rules = std::move(*current);
  co_return co_await vouch_as_member(std::move(asker), std::move(device), *rules);
}

} // namespace quorvel::desktop
