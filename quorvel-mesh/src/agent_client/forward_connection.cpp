#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

base::Error forward_error(ForwardError::Kind kind, std::string text) {
  return ForwardError{kind, std::move(text)}.to_error();
}

// What a close of the machine's means when it turns the forward away: the port not allowed, or
// too many connections; none for any other close.
std::optional<ForwardError> machine_turned_away(std::uint16_t port,
                                                const transport::CloseReason& reason) {
  if (reason.kind != transport::CloseReason::Kind::ByPeer) {
    return std::nullopt;
  }
  if (reason.code == proto::CLOSE_UNAUTHORIZED.code) {
    return ForwardError{ForwardError::Kind::Refused,
                        fmt::format(fmt::runtime(PORT_NOT_ALLOWED_FORMAT), port)};
  }
  if (reason.code == proto::CLOSE_TOO_MANY_CONNECTIONS.code) {
    return ForwardError{ForwardError::Kind::Unreachable,
                        std::string(TOO_MANY_MACHINE_CONNECTIONS_TEXT)};
  }
  return std::nullopt;
}

base::Error cannot_reach(const base::Error& cause) {
  return forward_error(ForwardError::Kind::Unreachable,
                       fmt::format("{}: {}", CANNOT_REACH_MACHINE_TEXT, cause.chain_text()));
}

// A question that got no usable answer: what the machine's close says, if it closed the
// connection, else the failure itself.
base::Error failed_question(const transport::Connection& connection, std::uint16_t port,
                            const base::Error& failure) {
  if (auto closed = connection.close_reason()) {
    return format_forward_error(port, *closed).to_error();
  }
  return cannot_reach(failure);
}

// What the machine's answer to the question means for the forward: the connection when it
// serves it, else why not.
template <class Answer, class Question>
asio::awaitable<base::Result<transport::Connection>>
ask_machine_to_serve(transport::Connection connection, Question question, std::size_t answer_limit,
                     std::uint16_t port) {
  auto answer = co_await proto::ask<Answer>(connection, std::move(question), answer_limit);
  if (!answer) {
    co_return failed_question(connection, port, answer.error());
  }
  using Served = base::Result<transport::Connection>;
  co_return std::visit(
      base::Overloaded{
          [&](const typename Answer::Open&) -> Served { return connection; },
          [](const typename Answer::Refused& refused) -> Served {
            return forward_error(ForwardError::Kind::Refused, refused.text);
          },
          // The answer to a name lookup, on the protocol of hosts behind a machine.
          [&](const proto::BehindAnswer::Addresses&) -> Served {
            return failed_question(connection, port,
                                   base::Error(std::string(proto::MACHINE_ANSWERED_ELSE_TEXT),
                                               base::ErrorKind::InvalidData));
          },
      },
      answer->value);
}

// Everything of one attempt but its time limit; `made` keeps the connection once there is
// one, so that the caller closes it however the attempt ends.
asio::awaitable<base::Result<transport::Connection>>
forward_steps(MeshNode node, DeviceKey key, crypto::EndpointId machine,
              std::optional<std::string> host, std::uint16_t port,
              std::optional<transport::Connection>& made) {
  std::vector<std::string> protocols = {
      std::string(host ? proto::BEHIND_PROTOCOL : proto::PORT_PROTOCOL)};
  auto connection = co_await node.endpoint.connect(machine, std::move(protocols));
  if (!connection) {
    // A machine that turns the forward away, or has too many connections, can close before
    // the connection is reported.
    if (const auto* closed = connection.error().reason<transport::CloseReason>()) {
      if (std::optional<ForwardError> turned_away = machine_turned_away(port, *closed)) {
        co_return turned_away->to_error();
      }
    }
    co_return cannot_reach(connection.error());
  }
  made = *connection;
  // The exchange closes the connection with 4033 when the proof fails; a connection that closed
  // meanwhile passes here and fails the question instead.
  if (auto proved = co_await exchange_pq_proof(*connection, key, *node.runtime.clock); !proved) {
    co_return forward_error(ForwardError::Kind::Refused, proved.error().chain_text());
  }
  (void)register_device_connection_half(node, *connection);
  if (host) {
    proto::BehindRequest question{proto::BehindRequest::Connect{*host, port}};
    co_return co_await ask_machine_to_serve<proto::BehindAnswer>(*connection, std::move(question),
                                                                 proto::BEHIND_ANSWER_LIMIT, port);
  }
  proto::PortQuestion question{port};
  co_return co_await ask_machine_to_serve<proto::PortAnswer>(*connection, question,
                                                             proto::PORT_ANSWER_LIMIT, port);
}

} // namespace

base::Error ForwardError::to_error() const {
  return base::Error(text, kind == Kind::Refused ? base::ErrorKind::PermissionDenied
                                                 : base::ErrorKind::Other)
      .with_reason(*this);
}

ForwardError format_forward_error(std::uint16_t port, const transport::CloseReason& reason) {
  if (std::optional<ForwardError> turned_away = machine_turned_away(port, reason)) {
    return *std::move(turned_away);
  }
  return {ForwardError::Kind::Unreachable,
          fmt::format(fmt::runtime(LOST_MACHINE_FORMAT), reason.to_string())};
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
ask_machine_for_name_behind(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                            std::string name) {
  // Named before they are awaited: g++ 12 cannot compile a braced list inside a co_await
  // expression, and destroys a braced temporary there twice.
  std::vector<std::string> protocols{std::string(proto::BEHIND_PROTOCOL)};
  auto connection = co_await node.endpoint.connect(machine, std::move(protocols));
  if (!connection) {
    co_return base::Error(std::string(CANNOT_LOOK_UP_BEHIND_TEXT));
  }
  // Closed at every end, an abandoned wait's included.
  struct CloseWhenDone {
    transport::Connection connection;
    ~CloseWhenDone() { close_connection_done(connection); }
  } done{*connection};
  if (auto proved = co_await exchange_pq_proof(*connection, key, *node.runtime.clock); !proved) {
    co_return base::Error(proved.error().chain_text(), base::ErrorKind::PermissionDenied);
  }
  (void)register_device_connection_half(node, *connection);
  proto::BehindRequest request{proto::BehindRequest::Lookup{std::move(name)}};
  auto answer = co_await proto::ask<proto::BehindAnswer>(*connection, std::move(request),
                                                         proto::BEHIND_ANSWER_LIMIT);
  if (!answer) {
    co_return std::move(answer.error());
  }
  using Found = base::Result<std::vector<base::IpAddress>>;
  co_return std::visit(base::Overloaded{
                           [](const proto::BehindAnswer::Refused& refused) -> Found {
                             return base::Error(refused.text, base::ErrorKind::PermissionDenied);
                           },
                           [](const proto::BehindAnswer::Open&) -> Found {
                             return base::Error(std::string(proto::MACHINE_ANSWERED_ELSE_TEXT),
                                                base::ErrorKind::InvalidData);
                           },
                           [](const proto::BehindAnswer::Addresses& found) -> Found {
                             if (found.addresses.empty()) {
                               return base::Error(std::string(NOTHING_REACHABLE_BEHIND_TEXT));
                             }
                             return found.addresses;
                           },
                       },
                       answer->value);
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
lookup_host_behind_machine(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                           std::string host) {
  auto asking =
      ask_machine_for_name_behind(std::move(node), std::move(key), machine, std::move(host));
  base::Result<std::vector<base::IpAddress>> found = co_await std::move(asking);
  if (!found) {
    co_return found;
  }
  std::vector<base::IpAddress> usable;
  for (const base::IpAddress& address : *found) {
    if (!proto::reserved_network_reason(address)) {
      usable.push_back(address);
    }
  }
  if (usable.empty()) {
    co_return base::Error(std::string(NOTHING_REACHABLE_BEHIND_TEXT));
  }
  co_return usable;
}

void close_connection_done(transport::Connection connection) {
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
}

asio::awaitable<base::Result<transport::Connection>>
open_forward_connection(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                        std::optional<std::string> host, std::uint16_t port) {
  base::Clock& clock = *node.runtime.clock;
  std::optional<transport::Connection> made;
  auto attempt = co_await proto::within_time_limit(
      clock, FORWARD_TIME_LIMIT,
      forward_steps(std::move(node), std::move(key), machine, std::move(host), port, made));
  base::Result<transport::Connection> result =
      attempt ? std::move(*attempt)
              : forward_error(ForwardError::Kind::Unreachable,
                              std::string(MACHINE_DOES_NOT_ANSWER_TEXT));
  if (!result && made) {
    close_connection_done(std::move(*made));
  }
  co_return result;
}

} // namespace quorvel::mesh
