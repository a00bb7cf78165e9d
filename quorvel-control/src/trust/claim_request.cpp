/*
 * Keeps a device's claim to a place in a network with signed rules, either for the caller itself
 * or for another device of the same user that the caller vouches for. One job loads the rules,
 * settles which device is meant, checks the claim against the rules and stores the state that
 * includes it. An empty result of that job means that the network has no signed rules and nothing
 * was kept. The activity record is built from the job's result, and the announcement and the log
 * line follow once the job is committed.
 */
#include "quorvel/control/trust/claim_request.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/trust/trust_access.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

// Compares two yes-or-no answers, so a machine's place goes with an agent and every other place
// with every other kind. A client that asks for `Machine` gives true == false and is refused.
bool place_fits_kind(proto::Place place, proto::DeviceKind kind) {
  return (place == proto::Place::Machine) == (kind == proto::DeviceKind::Agent);
}

// The device whose claim was kept.
struct Shown {
  DeviceRow device;
};

// The claim checked and kept in one job on the store's strand; none without signed rules.
base::Result<std::optional<Shown>> keep_claim(Store& store, const DeviceRow& caller,
                                              const proto::TrustRequest::Claim& request,
                                              std::uint64_t now_ms) {
  auto loaded = load_known_rules(store, caller.network);
  if (!loaded) {
    return storage_error(loaded.error());
  }
  if (*loaded == nullptr) {
    return std::optional<Shown>();
  }
  const mesh::Known& known = **loaded;

  // A claim for the caller itself keeps this row and skips the whole block below. Access, the
  // vouch and the shared owner matter just for another device.
  DeviceRow target = caller;
  if (request.device != caller.device.id) {
    if (auto access = check_device_access(store, caller, known.newest()); !access) {
      return std::move(access.error());
    }
    const auto* vouch = std::get_if<proto::ClaimProof::Vouch>(&request.proof.value);
    if (vouch == nullptr || vouch->by != caller.device.id) {
      return refusal(proto::ControlErrorCode::Forbidden, SHOW_ONLY_OWN_TICKET);
    }
    auto other = get_device(store, request.device, now_ms);
    if (!other) {
      return storage_error(other.error());
    }
    // An unknown device and one of another user both end in the same error, so the reply does not
    // tell the caller whether the id exists.
    std::optional<DeviceRow> own = keep_if_same_owner(std::move(*other), caller);
    if (!own) {
      return only_own_devices_error().to_error();
    }
    target = std::move(*own);
  }
  if (!place_fits_kind(request.place, target.device.kind)) {
    return refusal(proto::ControlErrorCode::Invalid, ENROLLED_AS_OTHER);
  }
  auto host = get_device_host(store, target.device.id);
  if (!host) {
    return storage_error(host.error());
  }

  // The name and host come from the store and the time from this server's clock; the request
  // decides the device, the place and the proof.
  const proto::Claim claim{request.device,     request.place, request.proof,
                           target.device.name, *host,         now_ms};
  const std::vector<mesh::Member> members = mesh::sort_claims_into_members(known, now_ms);
  if (auto holds = mesh::check_join_claim(known.document, known.newest_number(), members, claim,
                                          now_ms, false);
      !holds) {
    return refusal(proto::ControlErrorCode::Invalid, holds.error().message());
  }
  // Works on a copy, so the loaded rules stay as they were when the claim is refused below or
  // storing fails.
  auto next = std::make_shared<mesh::Known>(known);
  mesh::take_in_received_claims(*next, std::span(&claim, 1), now_ms);
  // The call above returns no verdict, so the outcome is read from the list: if it holds no claim
  // for this device, the request is refused before anything is stored.
  if (std::ranges::none_of(next->claims,
                           [&](const proto::Claim& kept) { return kept.device == claim.device; })) {
    return refusal(proto::ControlErrorCode::Invalid, TICKET_USED_BY_OTHER);
  }
  // The empty list means that a claim brings no new version header.
  if (auto stored = store_signed_rules(store, caller.network, {}, std::move(next), now_ms);
      !stored) {
    return storage_error(stored.error());
  }
  return std::optional<Shown>(Shown{std::move(target)});
}

} // namespace

// A device without a user matches nobody, not even another device without one; comparing the two
// empty values directly would call them equal. A lookup that found nothing passes through as no
// match.
std::optional<DeviceRow> keep_if_same_owner(std::optional<DeviceRow> row, const DeviceRow& caller) {
  if (!row || row->network != caller.network || !row->device.user || !caller.device.user ||
      *row->device.user != *caller.device.user) {
    return std::nullopt;
  }
  return row;
}

proto::ControlError only_own_devices_error() {
  return proto::ControlError{proto::ControlErrorCode::Forbidden,
                             std::string(ONLY_OWN_DEVICES_TEXT)};
}

boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_claim(ClaimRequestParts parts, DeviceRow caller, proto::TrustRequest::Claim request) {
  // Copies `caller`, since the record, the announcement and the log line below still use it.
  auto keep = [caller, request = std::move(request),
               now_ms = parts.clock.unix_time_ms()](Store& store) {
    return keep_claim(store, caller, request, now_ms);
  };
  // Only a claim for another of the caller's devices is recorded.
  auto words = [caller_id = caller.device.id](
                   const std::optional<Shown>& shown) -> std::optional<std::string> {
    if (!shown || shown->device.device.id == caller_id) {
      return std::nullopt;
    }
    return fmt::format(fmt::runtime(SAID_YES_TO_OWN_DEVICE), shown->device.device.name);
  };
  auto recorded = with_one_record(caller.network, caller.device, std::move(keep), std::move(words));
  base::Result<std::optional<Shown>> shown =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!shown) {
    co_return std::move(shown.error());
  }
  if (!*shown) {
    co_return proto::TrustReply{proto::TrustReply::Unsigned{}};
  }
  // Straight after the commit, with no wait between: a cancellation of this task cannot drop it.
  announce_network_change(*parts.live, caller.network);
  trust_logger()
      .with("by", caller.device.name)
      .with("device", (*shown)->device.device.name)
      .info(SHOWED_IT_BELONGS);
  co_return proto::TrustReply{proto::TrustReply::Done{}};
}

} // namespace quorvel::control
