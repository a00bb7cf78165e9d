/*
 * Takes in a device's own signed binding for its PQ key, unless the network's rules already record
 * such a key. Whose binding it is and whether its signatures fit is checked first, from the
 * request alone. The checks against the rules then run together with the insert in one job on the
 * store's strand, so no other job of that strand can change the rules in between. The job's
 * outcome picks the reply, and the network is told of a change when a binding was really added.
 */
#include "quorvel/control/trust/binding_request.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/rules_join.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/runtime.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::control {
namespace {

// `AlreadyKnown` stands both for a key recorded in the rules document and for an insert that
// reported nothing new. It is answered like `Added`, so sending the same binding again succeeds.
enum class Kept { Unsigned, Added, AlreadyKnown };

bool rules_record_key_of(const mesh::Document& document, const proto::EndpointId& id) {
  return document.pq && std::ranges::any_of(document.pq->keys, [&](const proto::KeyDigest& key) {
           return key.device == id;
         });
}

// The binding kept in one job on the store's strand.
base::Result<Kept> keep_binding(Store& store, const DeviceRow& caller,
                                const proto::Binding& binding, std::uint64_t now_ms) {
  auto loaded = load_known_rules(store, caller.network);
  if (!loaded) {
    return store_error_to_control_error(loaded.error()).to_error();
  }
  if (*loaded == nullptr) {
    return Kept::Unsigned;
  }
  const mesh::Known& known = **loaded;
  // Stands before the membership check: a device whose key the document records is answered as
  // known without being asked for membership.
  if (rules_record_key_of(known.document, caller.device.id)) {
    return Kept::AlreadyKnown;
  }
  if (!mesh::is_rules_member(known, caller.device.id, now_ms)) {
    return refusal(proto::ControlErrorCode::Forbidden, NOT_IN_THE_RULES);
  }
  auto inserted = insert_trust_binding(store, caller.network, binding);
  if (!inserted) {
    return store_error_to_control_error(inserted.error()).to_error();
  }
  return *inserted ? Kept::Added : Kept::AlreadyKnown;
}

} // namespace

boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_binding(BindingRequestParts parts, DeviceRow caller, proto::TrustRequest::Binding request) {
  if (request.binding.device != caller.device.id) {
    co_return refusal(proto::ControlErrorCode::Forbidden, ONLY_OWN_PQ_KEY);
  }
  if (!mesh::verify_binding(request.binding)) {
    co_return refusal(proto::ControlErrorCode::Invalid, PQ_SIGNATURES_DO_NOT_FIT);
  }
  // The job owns its copies of the row and the binding; `caller` is copied, not moved, because the
  // log line and the announcement below still need it.
  auto work = [store = parts.store.store, caller, binding = std::move(request.binding),
               now_ms = parts.clock.unix_time_ms()] {
    return keep_binding(*store, caller, binding, now_ms);
  };
  base::Result<Kept> kept = co_await base::run_blocking(parts.store.strand, std::move(work));
  if (!kept) {
    co_return std::move(kept.error());
  }
  switch (*kept) {
  case Kept::Unsigned:
    co_return proto::TrustReply{proto::TrustReply::Unsigned{}};
  case Kept::Added:
    trust_logger()
        .with("device", caller.device.name)
        .with("network", caller.network_name)
        .info(BINDING_KEPT);
    announce_network_change(*parts.live, caller.network);
    break;
  case Kept::AlreadyKnown:
    break;
  }
  co_return proto::TrustReply{proto::TrustReply::Done{}};
}

} // namespace quorvel::control
