/*
 * Opens connections and asks questions of the control plane, naming the subject of each protocol
 * so that a failure can say what was asked about. A connection takes its topic from the protocol
 * and goes through `ask_control_plane_about`; a network question goes through `ask_control_plane`,
 * and its reply then passes `refusal_as_failure`, so that callers have one error path for silence
 * and refusal.
 */
#include "quorvel/mesh/control_client/control_questions.h"

#include "quorvel/mesh/control_client/rules_questions.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

namespace quorvel::mesh {

std::string_view question_topic(std::string_view protocol) {
  if (protocol == proto::TRUST_PROTOCOL) {
    return SIGNED_RULES_TOPIC;
  }
  if (protocol == proto::SUBNET_PROTOCOL) {
    return SUBNETS_TOPIC;
  }
  if (protocol == proto::CONSOLE_PROTOCOL) {
    return CONSOLE_TOPIC;
  }
  if (protocol == proto::NETWORK_PROTOCOL) {
    return PORTS_TOPIC;
  }
  // Every protocol not matched above lands here, so a new protocol is reported under the DNS topic
  // until it gets its own case.
  return DNS_TOPIC;
}

boost::asio::awaitable<base::Result<transport::Connection>>
connect_for_question(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                     base::Clock::duration limit) {
  auto connecting = ask_control_plane_about(std::move(node), std::move(control), protocol,
                                            question_topic(protocol), limit);
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<base::Result<proto::PortRulesReply>>
ask_network_question(MeshNode node, ControlPlaneAddress control, proto::NetworkRequest request,
                     base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::PortRulesReply>(
      std::move(node), std::move(control), proto::NETWORK_PROTOCOL, std::move(request), limit);
  base::Result<proto::PortRulesReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  co_return refusal_as_failure(std::move(*answer));
}

base::Error unexpected_port_rules_answer(const proto::PortRulesReply& reply) {
  // `fmt::runtime` puts the check of the format text off to run time: a text whose placeholders do
  // not fit this one argument throws instead of failing to compile.
  return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_RESPONSE_FORMAT), proto::debug_text(reply.value)),
      base::ErrorKind::InvalidData);
}

} // namespace quorvel::mesh
