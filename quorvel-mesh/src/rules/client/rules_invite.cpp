/*
 * Issues join tickets in one of three ways. Without signed rules the control plane makes a plain
 * join key. A device that signs the rules writes the invitation into the next version, pushes it,
 * and builds the ticket from the rules then kept. Any other device takes a join key from the
 * control plane and adds a pass signed with its own key. One random secret, made once per call,
 * ties the ticket to the rules or to the pass.
 */
#include "quorvel/mesh/rules/client/rules_invite.h"

#include "quorvel/mesh/rules/client/rules_ticket.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/proto/control_error.h"

#include "quorvel/base/saturating.h"
#include "rules/refusal.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace quorvel::mesh {
namespace {

using Rules = std::shared_ptr<const Known>;

proto::ControlRequest::CreateJoinKey join_key_terms(const InviteRequest& request) {
  return {request.kind, request.role, request.reusable, request.validity_secs, request.owner};
}

// Only the signers of the newest version count, so a device that signed earlier versions may get
// false.
bool signs_rules(const Known& rules, const EndpointId& device) {
  const auto& signers = rules.newest().header.signers;
  return std::find(signers.begin(), signers.end(), device) != signers.end();
}

using TicketSecret = crypto::SecretBytes<32>;

Bytes32 bytes_of(const TicketSecret& secret) {
  Bytes32 bytes;
  std::copy(secret.span().begin(), secret.span().end(), bytes.begin());
  return bytes;
}

// Writes the invitation into the next signed version and hands it in, again on top of each
// newer version the control plane holds. Gives when the invitation ends.
boost::asio::awaitable<base::Result<std::optional<std::uint64_t>>>
invite_in_next_version(InviteRequest request, std::chrono::milliseconds time_limit,
                       InviteSession session, Rules rules, const TicketSecret& secret) {
  const EndpointId device = session.keys.id();
  // Each round drafts afresh on the latest rules but with the same secret, so the ticket made
  // afterwards fits whichever round succeeds. Once MAX_INVITE_ATTEMPTS pushes have all come back
  // Behind, the next round ends as Busy.
  for (std::size_t attempt = 1;; ++attempt) {
    if (attempt > MAX_INVITE_ATTEMPTS) {
      co_return base::refusal(base::ErrorKind::Busy, OTHERS_KEEP_CHANGING_RULES);
    }
    // A newer version may have taken this device's admin role away.
    if (!signs_rules(*rules, device)) {
      co_return base::refusal(base::ErrorKind::PermissionDenied, proto::ONLY_ADMIN_DEVICES);
    }
    auto draft = begin_rules_draft(*rules, device, session.clock.unix_time_ms());
    if (!draft) {
      co_return std::move(draft.error());
    }
    auto until = add_invite_to_draft(*draft, request, bytes_of(secret));
    if (!until) {
      co_return std::move(until.error());
    }
    bind_device_pq_key(draft->document, session.keys, MissingPqPart::Leave, {});
    // The draft is signed as the successor of `rules`, so both must come from the same round.
    auto sealed = sign_rules_draft(std::move(*draft), rules.get(), session.keys);
    if (!sealed) {
      co_return std::move(sealed.error());
    }
    assert(sealed->has_value() && "a new invitation always changes the rules");
    auto pushed = co_await session.client.push_rules_to_control(**sealed, time_limit);
    if (!pushed) {
      co_return std::move(pushed.error());
    }
    switch (*pushed) {
    case RulesPush::Kept:
      // The end time belongs to the draft that was accepted, not to an earlier round's.
      co_return *until;
    case RulesPush::Behind:
      break;
    }
    // Behind means the control plane holds a version this draft was not built on. That version is
    // fetched and becomes the base of the next round.
    auto newer = co_await session.client.sync_rules_with_control(time_limit);
    if (!newer) {
      co_return std::move(newer.error());
    }
    rules = std::move(*newer);
  }
}

} // namespace

boost::asio::awaitable<base::Result<proto::JoinTicket>>
ticket_for_signed_invite(const Bytes32& secret, std::chrono::milliseconds time_limit,
                         RulesControlClient& client, const RulesKeeper& keeper) {
  auto parts = co_await client.request_ticket_parts(time_limit);
  if (!parts) {
    co_return std::move(parts.error());
  }
  // The rules are read from the keeper after the push, not taken from the caller, whose copy may
  // predate the version that holds the invitation.
  const Rules kept = keeper.known();
  if (!kept) {
    co_return base::refusal(base::ErrorKind::NotFound, RULES_NOT_SIGNED);
  }
  proto::JoinTicket ticket = std::move(*parts);
  // The control plane supplies the other parts of the ticket; the key and the trust are set here
  // from the secret and the kept rules.
  ticket.key = ticket_join_key_text(secret);
  ticket.trust = ticket_trust(*kept, secret);
  co_return ticket;
}

boost::asio::awaitable<base::Result<IssuedTicket>>
create_invite_in_rules(InviteRequest request, std::chrono::milliseconds time_limit,
                       InviteSession session) {
  auto current = co_await session.client.ensure_rules_current(time_limit);
  if (!current) {
    co_return std::move(current.error());
  }
  Rules rules = std::move(*current);
  if (!rules) {
    // Null rules are not a failure: nothing is signed yet, so the control plane's join key is
    // enough.
    co_return co_await session.client.request_join_key(join_key_terms(request), time_limit);
  }

  TicketSecret secret;
  crypto::random_bytes(secret.span());
  // The secret serves as the private key of a fresh Ed25519 pair. Only the pass further down needs
  // its public half.
  auto ticket_key = crypto::Ed25519SecretKey::from_bytes(secret.view());
  if (!ticket_key) {
    co_return std::move(ticket_key.error());
  }
  const EndpointId device = session.keys.id();

  // The role is checked again in each round of the invitation, since it can change between this
  // test and a later push.
  if (signs_rules(*rules, device)) {
    auto until = co_await invite_in_next_version(request, time_limit, session, rules, secret);
    if (!until) {
      co_return std::move(until.error());
    }
    auto made = co_await ticket_for_signed_invite(bytes_of(secret), time_limit, session.client,
                                                  session.keeper);
    if (!made) {
      co_return std::move(made.error());
    }
    co_return IssuedTicket{std::move(*made), *until};
  }

  auto issued = co_await session.client.request_join_key(join_key_terms(request), time_limit);
  if (!issued) {
    co_return std::move(issued.error());
  }
  // The trust is made before the pass, because the pass carries its version number and the signed
  // message its network.
  proto::TicketTrust trust = ticket_trust(*rules, bytes_of(secret));
  proto::Pass pass;
  pass.key = ticket_key->public_key().bytes();
  pass.by = device;
  pass.number = trust.number;
  // The sum stops at the largest value instead of wrapping to an early time. The pass also never
  // outlasts the join key: if the limit gives 5000 and the key ends at 3000, the pass ends at
  // 3000.
  pass.until_ms = base::saturating_add(session.clock.unix_time_ms(), MAX_TICKET_PASS_MS);
  if (issued->until_ms) {
    pass.until_ms = std::min(pass.until_ms, *issued->until_ms);
  }
  // The pass has to be complete before this point, as the signature is made over it and added only
  // afterwards.
  auto sig = session.keys.ed.sign(pass_message(pass, trust.network));
  if (!sig) {
    co_return std::move(sig.error());
  }
  pass.sig.assign(sig->begin(), sig->end());
  trust.pass = std::move(pass);
  issued->ticket.trust = std::move(trust);
  co_return std::move(*issued);
}

} // namespace quorvel::mesh
