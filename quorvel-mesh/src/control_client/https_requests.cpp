/*
 * Asks the control plane for an HTTPS certificate over a connection made for that one question.
 * Connecting and waiting for the answer share a single deadline, so a slow connect leaves less
 * time for the reply. A refusal becomes a `ControlRefused` error, and other replies go back for
 * the caller to read.
 */
#include "quorvel/mesh/control_client/https_requests.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

asio::awaitable<base::Result<proto::HttpsReply>>
request_https_certificate_from_control(MeshNode node, ControlPlaneAddress control,
                                       proto::HttpsRequest request, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  // One deadline for connecting and answering together.
  const ControlDeadline deadline = control_deadline(clock, limit);
  // Copied now because `control` is moved into the connect call, while the error text below still
  // needs the id.
  const crypto::EndpointId id = control.id;
  auto connecting =
      connect_control_before(std::move(node), std::move(control), proto::HTTPS_PROTOCOL, deadline);
  auto connected = co_await std::move(connecting);
  // The outer optional is empty when the deadline passed while connecting; a connect that failed
  // sooner is the inner error, handled next with the endpoint id added.
  if (!connected) {
    co_return base::Error(fmt::format(fmt::runtime(CONTROL_DOES_NOT_ANSWER_ABOUT), HTTPS_TOPIC),
                          base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    co_return control_connect_error_context_client(id, std::move(connected->error()));
  }
  transport::Connection connection = std::move(**connected);
  auto exchange = proto::request_control_answer<proto::HttpsReply>(connection, std::move(request));
  // Uses the same `deadline` as the connect: if 3 s of a 10 s limit went on connecting, about 7 s
  // are left here.
  auto answering = answer_before(clock, deadline, connection, std::move(exchange));
  auto answer = co_await std::move(answering);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (const auto* refused = std::get_if<proto::HttpsReply::Refused>(&answer->value)) {
    co_return ControlRefused{refused->error}.to_error();
  }
  co_return std::move(*answer);
}

base::Error unexpected_https_answer(const proto::HttpsReply& reply) {
  return base::Error(fmt::format(fmt::runtime(UNEXPECTED_ANSWER), proto::debug_text(reply)),
                     base::ErrorKind::InvalidData);
}

} // namespace quorvel::mesh
