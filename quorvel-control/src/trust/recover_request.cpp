/*
 * Answers a device that claims to hold the network's recovery code. A single job on the store's
 * strand loads the signed rules, charges the try against a rate limit, checks the device's role
 * and then its proof, and builds a page of the versions after the number the device sent. The last
 * page also carries the claims and the device itself as the one waiting entry. A key that was
 * proved is noted in the shared job state, which later page requests consult before they pay a
 * token.
 */
#include "quorvel/control/trust/recover_request.h"

#include "refusals/refusal.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/trust/rules_state.h"
#include "quorvel/control/trust/trust_access.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/runtime.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

// The signed message is built from the device's id, so a proof made for one device does not fit
// another. Key bytes that do not parse count as a failed proof, not as an error.
bool proves_code(const crypto::EndpointId& recovery_key, const crypto::EndpointId& device,
                 base::ByteView signature) {
  auto key = crypto::Ed25519PublicKey::from_bytes(recovery_key.bytes());
  return key && key->verify(mesh::recovery_message(device), signature);
}

// Owns its row and request, but only refers to the store, the job state and the limiter, so those
// three must outlive the blocking run.
struct RecoverJob {
  Store& store;
  StoreJobState& jobs;
  // Guesses at the code cost tokens of the joins.
  Limiter& joins;
  DeviceRow row;
  proto::TrustRequest::Recover request;
  base::Clock::time_point now;
  std::uint64_t now_ms = 0;

  base::Result<proto::TrustReply> operator()() const {
    const proto::EndpointId& device = row.device.id;
    auto loaded = load_known_rules(store, row.network);
    if (!loaded) {
      return storage_error(loaded.error());
    }
    if (*loaded == nullptr) {
      return proto::TrustReply{proto::TrustReply::Unsigned{}};
    }
    const mesh::Known& known = **loaded;
    const std::optional<proto::EndpointId>& recovery_key = known.newest().header.recovery;
    if (!recovery_key) {
      return refusal(proto::ControlErrorCode::Invalid, NO_RECOVERY_CODE_TEXT);
    }
    // Guessing costs a token a try; a device that proved the key already asks for pages.
    const std::optional<crypto::EndpointId> proved = jobs.recovering.lookup(device);
    // The token is taken before the role and the proof are looked at, so a try that fails either
    // check has still paid. A noted key spares the token only while it is the newest version's
    // recovery key.
    if (!(proved && newest_recovery_is(known, *proved)) &&
        !take_rate_token(joins, rate_key(device), Caller::Enrolled, now)) {
      return too_many_requests_error().to_error();
    }
    if (!device_is_rules_admin(known, row)) {
      return refusal(proto::ControlErrorCode::Forbidden, SIGN_IN_AS_ADMIN_FIRST_TEXT);
    }
    // Runs for each page, even when the key was noted earlier: the note saves a token and never
    // stands in for the proof.
    if (!proves_code(*recovery_key, device, request.proof)) {
      return refusal(proto::ControlErrorCode::WrongCode, NOT_THE_RECOVERY_CODE_TEXT);
    }
    jobs.recovering.note(device, *recovery_key);

    auto built = build_rules_state(store, row.network, known, request.number, true);
    if (!built) {
      return built;
    }
    auto* answer = std::get_if<proto::TrustReply::State>(&built->value);
    // A Behind answer or a page with more to follow goes out as built. Claims and the waiting
    // entry belong to the last page only.
    if (answer == nullptr || answer->state.more) {
      return built;
    }
    auto host = get_device_host(store, device);
    if (!host) {
      return storage_error(host.error());
    }
    proto::TrustState& page = answer->state;
    page.claims = known.claims;
    // The device drafts a version that names itself, so it sees itself as waiting to join.
    page.waiting = {proto::Waiting{device, row.device.name, proto::Place::App, *host,
                                   row.device.info, row.device.user, now_ms, false}};
    return built;
  }
};

} // namespace

boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_recover(RecoverRequestParts parts, DeviceRow row, proto::TrustRequest::Recover request) {
  // Copied first because the row is moved into the job below, and the log line still needs the
  // name.
  const std::string name = row.device.name;
  RecoverJob job{*parts.store.store, *parts.store_jobs, parts.limits.joins,        std::move(row),
                 std::move(request), parts.clock.now(), parts.clock.unix_time_ms()};
  base::Result<proto::TrustReply> reply =
      co_await base::run_blocking(parts.store.strand, std::move(job));
  if (!reply) {
    const auto* error = reply.error().reason<proto::ControlError>();
    if (error != nullptr && error->code == proto::ControlErrorCode::WrongCode) {
      trust_logger().with("device", name).info(WRONG_RECOVERY_CODE);
    }
  }
  co_return reply;
}

} // namespace quorvel::control
