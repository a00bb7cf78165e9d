/*
 * Lets an active admin device give a network its signed rules back when the store holds none for
 * it. The role is checked first, then a job checks the whole chain from version 1 and stores it
 * only if it names this network and the device signs its newest version. Refusals travel as
 * ordinary replies, so later steps must look for Done before they record or log a success.
 */
#include "quorvel/control/trust/restore_request.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store_error.h"
#include "quorvel/control/trust/give_request.h"
#include "quorvel/control/trust/trust_access.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// Does the restore inside the store job. The checks run from cheap to costly, and nothing is
// written until they have all passed. Each way out is a reply, including a failed load.
proto::TrustReply restore_locked(Store& store, const DeviceRow& row,
                                 const proto::RulesVersions& bundle, std::uint64_t now_ms) {
  auto loaded = load_known_rules(store, row.network);
  if (!loaded) {
    return refused(to_internal_control_error(loaded.error()));
  }
  // Rules that are already stored are never replaced, whatever the bundle holds. The device gets
  // the stored newest number instead: with version 5 in the store, the answer is Behind with 5.
  if (*loaded != nullptr) {
    return proto::TrustReply{proto::TrustReply::Behind{(*loaded)->newest_number()}};
  }
  // The chain's check anchors nothing: a chain that does not start at the first version would
  // pass it with whatever its first header claims.
  if (bundle.headers.empty() || bundle.headers.front().header.number != 1 ||
      bundle.headers.front().header.before != proto::Bytes32{}) {
    return refused(proto::ControlErrorCode::Invalid, std::string(mesh::NO_FIRST_VERSION));
  }
  base::Result<mesh::Known> verified = mesh::check_first_rules_version(bundle_as_state(bundle));
  if (!verified) {
    return refused(proto::ControlErrorCode::Invalid, verified.error().message());
  }
  // A chain can be valid and still belong elsewhere. The sender must be a signer of the newest
  // version, the directory must have come along, and the name in the document must equal the name
  // of the device's network.
  if (!is_newest_signer(*verified, row.device.id) || !verified->directory ||
      verified->document.name != row.network_name) {
    return refused(proto::ControlErrorCode::Invalid, std::string(NOT_THIS_NETWORKS_RULES));
  }
  // The verified rules are moved into a shared constant object, so `verified` must not be read
  // after this line.
  auto known = std::make_shared<const mesh::Known>(std::move(*verified));
  auto stored = store_signed_rules(store, row.network, bundle.headers, known, now_ms);
  if (!stored) {
    return refused(store_error_to_control_error(stored.error()));
  }
  return proto::TrustReply{proto::TrustReply::Done{}};
}

} // namespace

asio::awaitable<base::Result<proto::TrustReply>>
answer_restore(RestoreRequestParts parts, DeviceRow row, proto::RulesVersions bundle) {
  // Needs only the device's row, so a device without the role is turned away before any work
  // reaches the store.
  if (!is_active_admin_device(row.device)) {
    co_return refused(proto::ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES));
  }
  // Without a version there is nothing to give back; the chain's check refuses that.
  const std::uint64_t newest = bundle.headers.empty() ? 0 : bundle.headers.back().header.number;
  // A refusal is an answer, never a failure, so nothing makes the transaction roll back.
  auto restore = [row, bundle = std::move(bundle), now_ms = parts.clock.unix_time_ms()](
                     Store& store) -> base::Result<proto::TrustReply> {
    return restore_locked(store, row, bundle, now_ms);
  };
  // Only a Done reply gets a text. Refusals and Behind changed nothing in the network, so they
  // have nothing to record. The number was taken before the bundle moved into the job: headers 1,
  // 2 and 3 give 3.
  auto words = [newest](const proto::TrustReply& reply) -> std::optional<std::string> {
    if (!std::holds_alternative<proto::TrustReply::Done>(reply.value)) {
      return std::nullopt;
    }
    return fmt::format(fmt::runtime(GAVE_UNKNOWN_VERSION), newest);
  };
  auto recorded = with_one_record(row.network, row.device, std::move(restore), std::move(words));
  base::Result<proto::TrustReply> reply = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  // The failed result is tested first, since a result without a value has no reply to look into.
  if (!reply || !std::holds_alternative<proto::TrustReply::Done>(reply->value)) {
    co_return reply;
  }
  trust_logger()
      .with("by", row.device.id.to_string())
      .with("network", row.network)
      .with("version", newest)
      .info(SIGNED_RULES_BACK);
  co_return reply;
}

} // namespace quorvel::control
