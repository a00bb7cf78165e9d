/*
 * Carries a client's rules requests to the control node as asio coroutines. Most methods pass the
 * shared `asker_` and a time limit to a free function and hand its result back unchanged; the join
 * key request does its own exchange and builds a ticket from the reply. Failures travel back as
 * the error of the `Result`.
 */
#include "quorvel/mesh/rules/client/trust_control_client.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_push.h"
#include "quorvel/mesh/rules/client/rules_ticket.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/control_reply.h"

#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::shared_ptr<const Known>>>
TrustControlClient::ensure_rules_current(std::chrono::milliseconds time_limit) {
  auto ensuring = mesh::ensure_rules_current(asker_, time_limit);
  co_return co_await std::move(ensuring);
}

asio::awaitable<base::Result<std::shared_ptr<const Known>>>
TrustControlClient::sync_rules_with_control(std::chrono::milliseconds time_limit) {
  auto syncing = mesh::sync_rules_with_control(asker_, time_limit);
  co_return co_await std::move(syncing);
}

// The coroutine holds `version` by reference, so the caller keeps it alive until the awaitable has
// finished. The base of the push is whatever the keeper knows when this body runs.
asio::awaitable<base::Result<RulesPush>>
TrustControlClient::push_rules_to_control(const SealedVersion& version,
                                          std::chrono::milliseconds time_limit) {
  auto pushing = mesh::push_rules_to_control(asker_, asker_.keeper->known(),
                                             rules_versions_of(version), time_limit);
  co_return co_await std::move(pushing);
}

asio::awaitable<base::Result<IssuedTicket>>
TrustControlClient::request_join_key(const proto::ControlRequest::CreateJoinKey& request,
                                     std::chrono::milliseconds time_limit) {
  auto asking = request_once(asker_.node, asker_.control, time_limit, {request});
  base::Result<proto::ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // A reply of another kind than `JoinKey` ends here as an error.
  base::Result<proto::ControlReply::JoinKey> key =
      reply_of_kind<proto::ControlReply::JoinKey>(std::move(*reply));
  if (!key) {
    co_return std::move(key.error());
  }
  proto::JoinTicket ticket;
  // The reply may carry a whole ticket as text. Without one, the ticket names the control node
  // this client already talks to.
  if (key->ticket) {
    base::Result<proto::JoinTicket> read = decode_join_ticket(*key->ticket);
    if (!read) {
      co_return std::move(read.error());
    }
    ticket = std::move(*read);
  } else {
    ticket.control = asker_.control.id;
    ticket.control_addrs = asker_.control.addrs;
  }
  // The key from the reply replaces any key the decoded ticket held, and `trust` is cleared in
  // both cases, so the issued ticket carries none.
  ticket.key = std::move(key->key);
  ticket.trust.reset();
  co_return IssuedTicket{std::move(ticket), key->expires_ms};
}

asio::awaitable<base::Result<proto::JoinTicket>>
TrustControlClient::request_ticket_parts(std::chrono::milliseconds time_limit) {
  auto asking = ask_ticket_parts(asker_, time_limit);
  co_return co_await std::move(asking);
}

} // namespace quorvel::mesh
