/*
 * Connects to the control plane about a named topic, and asks for rules over the trust protocol.
 * The time limit is turned into a deadline once, before connecting, and a connect that runs past
 * it becomes an error naming the topic. Trust questions take the common `ask_control_plane` way
 * instead, with a refusal in the reply turned into a failure.
 */
#include "quorvel/mesh/control_client/rules_questions.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<transport::Connection>>
connect_before(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
               std::string_view topic, ControlDeadline deadline) {
  // The id and the topic are both needed after the wait: `control` is moved away below, and
  // `topic` is only a view, so its text is copied. Until the coroutine first runs, the viewed text
  // must still exist.
  const crypto::EndpointId id = control.id;
  const std::string about(topic);
  auto connecting = connect_control_before(std::move(node), std::move(control), protocol, deadline);
  auto connected = co_await std::move(connecting);
  // Empty means that the deadline passed; a connect that failed by itself is the inner error and
  // keeps its cause, with the endpoint id added.
  if (!connected) {
    co_return base::Error(fmt::format(fmt::runtime(CONTROL_DOES_NOT_ANSWER_ABOUT), about),
                          base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    co_return control_connect_error_context_client(id, std::move(connected->error()));
  }
  co_return std::move(**connected);
}

} // namespace

asio::awaitable<base::Result<transport::Connection>>
ask_control_plane_about(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                        std::string_view topic, base::Clock::duration limit) {
  // Fixed before `node` is moved, because the clock is reached through it.
  ControlDeadline deadline = control_deadline(*node.runtime.clock, limit);
  auto connecting = connect_before(std::move(node), std::move(control), protocol, topic, deadline);
  co_return co_await std::move(connecting);
}

asio::awaitable<base::Result<proto::TrustReply>> ask_rules_over_trust(MeshNode node,
                                                                      ControlPlaneAddress control,
                                                                      proto::TrustRequest request,
                                                                      base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::TrustReply>(
      std::move(node), std::move(control), proto::TRUST_PROTOCOL, std::move(request), limit);
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  // After this, a caller sees a refusal as an error and need not look for one in the reply.
  co_return refusal_as_failure(std::move(*answer));
}

base::Error unexpected_trust_answer(const proto::TrustReply& reply) {
  return base::Error(fmt::format(fmt::runtime(UNEXPECTED_ANSWER), proto::debug_text(reply)),
                     base::ErrorKind::InvalidData);
}

} // namespace quorvel::mesh
