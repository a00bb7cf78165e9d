#pragma once
// One question to a network service of the control plane, on a connection of its own:
// port rules and the network watch (`quorvel/network/1`), DNS settings (`quorvel/network/2`),
// subnets (`quorvel/subnet/1`), signed rules (`quorvel/trust/1`), certificates and the
// website console.
//
//     device                                  control plane
//     connect on the protocol        ---->    (within the time limit)
//     open one stream, request frame ---->
//                                    <----    answer frame (at most 16 MiB)
//     close the connection 0 "done"  ---->    (after the time limit again, at the latest)
//
// The connecting and the answering each have the caller's time limit. Nothing is kept or
// retried between questions; any number may run at once.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::mesh {

// What the services answer about, in the text of a connection that does not stand in time
// (`CONTROL_DOES_NOT_ANSWER_ABOUT`); the signed rules' is `SIGNED_RULES_TOPIC`.
inline constexpr std::string_view SUBNETS_TOPIC = "subnets";
inline constexpr std::string_view CONSOLE_TOPIC = "a console on a website";
inline constexpr std::string_view PORTS_TOPIC = "ports";
inline constexpr std::string_view DNS_TOPIC = "DNS";

// The topic of `protocol`, compared whole: `DNS_TOPIC` for `quorvel/network/2` and for every
// protocol without a topic of its own.
std::string_view question_topic(std::string_view protocol);

// Connects to the control plane on `protocol` within `limit` on the node's clock and opens no
// stream. Fails with kind TimedOut and `CONTROL_DOES_NOT_ANSWER_ABOUT` with the protocol's
// topic when the connection does not stand in time, and with "connecting to the control plane
// <id>" around the node's failure.
boost::asio::awaitable<base::Result<transport::Connection>>
connect_for_question(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                     base::Clock::duration limit);

// One question on `protocol`: connects as `connect_for_question` does, then asks `request` and
// reads one `Answer` within `limit` again, and closes the connection with 0 "done" however the
// exchange ended. Fails as connecting does, with "opening stream" or "reading the control
// plane's answer" around the exchange's failure, and with "the control plane does not answer"
// (TimedOut) when the answer does not come in time. Refusals come back as answers.
template <class Answer, class Request>
boost::asio::awaitable<base::Result<Answer>>
ask_control_plane(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                  Request request, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  auto connecting = connect_for_question(std::move(node), std::move(control), protocol, limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  const ControlDeadline deadline = control_deadline(clock, limit);
  auto exchange = proto::request_control_answer<Answer>(*connection, std::move(request));
  auto answering = answer_before(clock, deadline, *connection, std::move(exchange));
  co_return co_await std::move(answering);
}

// `answer`, or `ControlRefused` with its error when it is the family's `Refused` variant.
template <class Answer> base::Result<Answer> refusal_as_failure(Answer answer) {
  if (auto* refused = std::get_if<typename Answer::Refused>(&answer.value)) {
    return ControlRefused{std::move(refused->error)}.to_error();
  }
  return answer;
}

// One question about ports on `quorvel/network/1`, asked as `ask_control_plane` asks it. A
// `Refused` answer fails as `ControlRefused` (its message alone, its code kept); every other
// answer comes back as it is, for the caller to check against its request.
boost::asio::awaitable<base::Result<proto::PortRulesReply>>
ask_network_question(MeshNode node, ControlPlaneAddress control, proto::NetworkRequest request,
                     base::Clock::duration limit);

// "unexpected response: " and `reply`'s debug rendering, kind InvalidData: an answer of
// another kind than the request asks for.
base::Error unexpected_port_rules_answer(const proto::PortRulesReply& reply);

} // namespace quorvel::mesh
