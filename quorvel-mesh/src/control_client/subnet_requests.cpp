/*
 * Asks the control plane one question about subnets and hands back its reply. The single coroutine
 * connects, sends the request over that connection and waits for the answer, with a separate
 * deadline for connecting and for answering. A refusal is turned into a failure at the end, so
 * callers find timeouts, failed connects and refusals all in the error branch.
 */
#include "quorvel/mesh/control_client/subnet_requests.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

asio::awaitable<base::Result<proto::SubnetReply>>
ask_subnet_service(MeshNode node, ControlPlaneAddress control, proto::SubnetRequest request) {
  // Clock and id are taken first because node and control are moved into the connect call; the id
  // is still needed for the error text.
  base::Clock& clock = *node.runtime.clock;
  const crypto::EndpointId id = control.id;
  auto connecting =
      connect_control_before(std::move(node), std::move(control), proto::SUBNET_PROTOCOL,
                             control_deadline(clock, SUBNET_CONNECT_LIMIT));
  auto connected = co_await std::move(connecting);
  // Empty on the outside means the connect limit ran out; an error inside means the attempt itself
  // failed.
  if (!connected) {
    co_return base::Error(fmt::format(fmt::runtime(CONTROL_DOES_NOT_ANSWER_ABOUT), SUBNETS_TOPIC),
                          base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    co_return control_connect_error_context_client(id, std::move(connected->error()));
  }
  transport::Connection connection = std::move(**connected);
  auto exchange = proto::request_control_answer<proto::SubnetReply>(connection, std::move(request));
  // The answer's own limit starts once the connection stands.
  auto answering = answer_before(clock, control_deadline(clock, SUBNET_ANSWER_LIMIT), connection,
                                 std::move(exchange));
  auto answer = co_await std::move(answering);
  if (!answer) {
    co_return std::move(answer.error());
  }
  co_return refusal_as_failure(std::move(*answer));
}

} // namespace quorvel::mesh
