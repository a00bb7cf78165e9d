/*
 * Makes a join ticket from two sources: the control plane's answer gives addresses and relays, and
 * the keeper's known rules give the trust part. The control plane is asked first and the keeper is
 * read only afterwards, so the trust part describes the rules known once the answer is in.
 */
#include "quorvel/mesh/rules/client/rules_ticket.h"

#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "rules/refusal.h"

#include <memory>
#include <utility>
#include <variant>

namespace quorvel::mesh {

proto::TicketTrust ticket_trust(const Known& rules, const proto::Bytes32& secret) {
  // Id, number and header hash come from a single `Known`, so they describe the same version.
  return {rules.document.id, rules.newest_number(), hash_rules_header(rules.newest().header),
          secret, std::nullopt};
}

boost::asio::awaitable<base::Result<proto::JoinTicket>>
ask_ticket_parts(RulesAsker asker, base::Clock::duration limit) {
  proto::TrustRequest request{proto::TrustRequest::Ticket{}};
  auto asking = ask_rules_over_trust(asker.node, asker.control, std::move(request), limit);
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  auto* given = std::get_if<proto::TrustReply::Ticket>(&answer->value);
  if (given == nullptr) {
    co_return unexpected_trust_answer(*answer);
  }
  proto::JoinTicket ticket;
  ticket.control = asker.control.id;
  ticket.control_addrs = std::move(given->ticket.control_addrs);
  ticket.relays = std::move(given->ticket.relays);
  co_return ticket;
}

boost::asio::awaitable<base::Result<proto::JoinTicket>>
make_join_ticket(RulesAsker asker, proto::Bytes32 secret, base::Clock::duration limit) {
  // Taken before `asker` is moved into the question, since the keeper is still needed after the
  // answer.
  const std::shared_ptr<RulesKeeper> keeper = asker.keeper;
  auto asking = ask_ticket_parts(std::move(asker), limit);
  base::Result<proto::JoinTicket> ticket = co_await std::move(asking);
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  // Holding the pointer keeps this version alive while the trust part is read from it. Null means
  // that no rules are known, and then no ticket is made although the control plane answered.
  const std::shared_ptr<const Known> kept = keeper->known();
  if (!kept) {
    co_return base::refusal(base::ErrorKind::NotFound, RULES_NOT_SIGNED);
  }
  ticket->key = ticket_join_key_text(secret);
  ticket->trust = ticket_trust(*kept, secret);
  co_return std::move(*ticket);
}

} // namespace quorvel::mesh
