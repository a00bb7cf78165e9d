/*
 * Reads pages of the activity log from the control plane, over a connection that a console session
 * keeps between pages. read_activity_page chooses between a direct control-plane query and such a
 * session. Copies of a ConsoleSession share one link, which holds the connection and a single
 * permit; a page read takes the permit first, then gets or makes the connection, then sends its
 * question under a deadline.
 */
#include "quorvel/mesh/website/console_session.h"

#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

base::Error console_page_timed_out() {
  return base::Error(std::string(CONTROL_DOES_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut);
}

// The session's connection, made anew when there is none or the last one ended.
asio::awaitable<base::Result<transport::Connection>> session_connection(ConsoleSession& session) {
  // A reference into the shared link, so a connection stored here is found by the next page read
  // through any copy of the session.
  ConsoleSession::Link& link = *session.link;
  if (link.connection && !link.connection->close_reason()) {
    co_return *link.connection;
  }
  base::Clock& clock = *session.node.runtime.clock;
  auto connecting = connect_control_before(session.node, session.control, proto::CONSOLE_PROTOCOL,
                                           control_deadline(clock, session.limit));
  std::optional<base::Result<transport::Connection>> connected = co_await std::move(connecting);
  // Empty means the deadline passed; a filled value still holds either the connection or the error
  // of a failed attempt.
  if (!connected) {
    co_return console_page_timed_out();
  }
  if (!*connected) {
    co_return std::move(connected->error()).context("connecting to the control plane");
  }
  link.connection = **connected;
  co_return std::move(**connected);
}

asio::awaitable<base::Result<proto::AuditPage>> read_session_page(ConsoleSession session,
                                                                  proto::AuditQuery query) {
  auto taking = session.link->turn->take();
  // `turn` is held until this coroutine returns. Without it two reads could each find no
  // connection and both open one, or one could close the connection while the other waits for its
  // page.
  base::Result<base::Permit> turn = co_await std::move(taking);
  if (!turn) {
    co_return std::move(turn.error());
  }
  auto connecting = session_connection(session);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  base::Clock& clock = *session.node.runtime.clock;
  proto::ConsoleRequest request{proto::ConsoleRequest::Ask{
      session.token, session.automatic, proto::ConsoleQuestion{std::move(query)}}};
  auto exchange = proto::ask<proto::ConsoleReply>(*connection, std::move(request));
  // A second deadline is computed here, so time spent connecting is not taken from the time for
  // the answer.
  auto answering =
      run_until_deadline(clock, control_deadline(clock, session.limit), std::move(exchange));
  std::optional<base::Result<proto::ConsoleReply>> answered = co_await std::move(answering);
  // Once closed, the connection has a close reason, which makes session_connection open a new one
  // for the next page.
  if (!answered || !*answered) {
    // What the connection still carries of this page is of no use to the next one.
    connection->close(proto::CLOSE_DONE.code, CLOSE_AGAIN_REASON);
    co_return answered ? std::move(answered->error()) : console_page_timed_out();
  }
  proto::ConsoleReply& reply = **answered;
  if (auto* page = std::get_if<proto::ConsoleReply::Activity>(&reply.value)) {
    co_return std::move(*page);
  }
  if (std::holds_alternative<proto::ConsoleReply::Closed>(reply.value)) {
    co_return base::Error(std::string(CONSOLE_IS_LOCKED), base::ErrorKind::PermissionDenied);
  }
  if (auto* refused = std::get_if<proto::ConsoleReply::Refused>(&reply.value)) {
    co_return ControlRefused{std::move(*refused)}.to_error();
  }
  co_return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_RESPONSE_FORMAT), proto::debug_text(reply.value)),
      base::ErrorKind::InvalidData);
}

} // namespace

ConsoleSession ConsoleSession::start(MeshNode node, ControlPlaneAddress control,
                                     proto::ConsoleKey token, bool automatic,
                                     base::Clock::duration limit) {
  // One permit makes page reads take turns. The connection starts empty, and the first read opens
  // it.
  auto link = std::make_shared<Link>(Link{base::Permits::create(node.runtime.executor, 1), {}});
  return ConsoleSession{std::move(node), std::move(control), token, automatic,
                        limit,           std::move(link)};
}

asio::awaitable<base::Result<proto::AuditPage>> read_activity_page(ActivitySource source,
                                                                   proto::AuditQuery query) {
  if (auto* target = std::get_if<ControlTarget>(&source)) {
    co_return co_await query_control_audit_page(std::move(*target), std::move(query));
  }
  co_return co_await read_session_page(std::get<ConsoleSession>(std::move(source)),
                                       std::move(query));
}

} // namespace quorvel::mesh
