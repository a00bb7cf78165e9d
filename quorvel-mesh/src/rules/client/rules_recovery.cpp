/*
 * Recovers the rules for a device with a recovery key: it signs a message made from the device's
 * id, fetches the rules with that signature as proof, stores them in the keeper and returns them
 * with the device's own waiting list entry. The rules are stored before the key is compared with
 * the one in their newest header, so a refusal at that point leaves them in the keeper.
 */
#include "quorvel/mesh/rules/client/rules_recovery.h"

#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "rules/refusal.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<RecoveredRules>>
recover_with_proof(RulesAsker asker, base::Result<crypto::Ed25519Signature> proof,
                   proto::EndpointId recovery, base::Clock::duration limit) {
  if (!proof) {
    co_return std::move(proof.error());
  }
  // From the one before the newest kept version, so that the newest comes back with the
  // waiting list of this recovery.
  std::optional<std::uint64_t> after = asker.keeper->newest_number();
  if (const std::shared_ptr<const Known> kept = asker.keeper->known()) {
    const std::uint64_t newest = kept->newest_number();
    // With 7 kept this asks after 6; 0 stays 0, because the number is unsigned and would wrap.
    after = newest == 0 ? 0 : newest - 1;
  }
  // The lambda owns a copy of the signature bytes, so the question for each page carries the same
  // proof.
  VersionsQuestion question =
      [signature = base::Bytes(proof->begin(), proof->end())](std::optional<std::uint64_t> from) {
        return proto::TrustRequest{proto::TrustRequest::Recover{from, signature}};
      };
  auto fetching = fetch_rules_pages(asker, after, limit, std::move(question));
  base::Result<FetchedRules> fetched = co_await std::move(fetching);
  if (!fetched) {
    co_return std::move(fetched.error());
  }
  if (std::holds_alternative<proto::TrustReply::Unsigned>(*fetched)) {
    co_return base::refusal(base::ErrorKind::NotFound, RULES_NOT_SIGNED);
  }
  if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&*fetched)) {
    co_return detail::refusal(CONTROL_RULES_TOO_OLD, behind->newest);
  }
  proto::TrustState& page = std::get<proto::TrustState>(*fetched);
  const proto::EndpointId device = asker.node.endpoint.id();
  const auto listed =
      std::find_if(page.waiting.begin(), page.waiting.end(),
                   [&](const proto::Waiting& waiting) { return waiting.id == device; });
  // Copied out before the page is moved into the store below, since `listed` points into that
  // page.
  std::optional<proto::Waiting> own;
  if (listed != page.waiting.end()) {
    own = *listed;
  }
  auto storing = store_rules_versions(*asker.keeper, std::move(page));
  if (base::Result<bool> stored = co_await std::move(storing); !stored) {
    co_return std::move(stored.error());
  }
  std::shared_ptr<const Known> kept = asker.keeper->known();
  if (!kept) {
    co_return detail::refusal(RULES_NOT_KEPT);
  }
  // Compared before the waiting list result is looked at, so a wrong code is reported as such even
  // when the device is not waiting either.
  if (kept->newest().header.recovery != recovery) {
    co_return base::refusal(base::ErrorKind::PermissionDenied, NOT_THE_RECOVERY_CODE);
  }
  if (!own) {
    co_return base::refusal(base::ErrorKind::PermissionDenied, SIGN_IN_FIRST);
  }
  co_return RecoveredRules{std::move(kept), std::move(*own)};
}

} // namespace

// Not a coroutine itself: its body runs at the call, and the awaitable it returns holds the
// finished signature and the public key but no reference to `recovery`. A failed signature travels
// along as a result and comes out when that awaitable is awaited.
asio::awaitable<base::Result<RecoveredRules>>
recover_with_code(RulesAsker asker, const crypto::Ed25519SecretKey& recovery,
                  base::Clock::duration limit) {
  // Signed before the first suspension: the key is the caller's.
  base::Result<crypto::Ed25519Signature> proof =
      recovery.sign(recovery_message(asker.node.endpoint.id()));
  const proto::EndpointId recovery_id(recovery.public_key());
  return recover_with_proof(std::move(asker), std::move(proof), recovery_id, limit);
}

} // namespace quorvel::mesh
