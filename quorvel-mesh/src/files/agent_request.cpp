/*
 * Puts one command to a machine's agent over a connection opened for it alone and returns the
 * single reply. The steps are strictly ordered: connect, open a stream, send the request, end the
 * sending side, read the reply, close. When no reply can be read, the error is chosen from the
 * connection's close reason, then from a hint about old agents, then from the read failure itself.
 */
#include "quorvel/mesh/files/agent_request.h"

#include "quorvel/mesh/forward_connection.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

std::optional<std::string_view> old_agent_hint(const proto::AgentCommand& command) {
  using C = proto::AgentCommand;
  const auto& value = command.value;
  // `Admin` has a text of its own. For commands not named here the empty result means that a
  // missing reply is not put down to the agent's age.
  if (std::holds_alternative<C::Admin>(value)) {
    return AGENT_TOO_OLD_FOR_ADMIN_TEXT;
  }
  if (std::holds_alternative<C::KeepAwake>(value) || std::holds_alternative<C::Change>(value) ||
      std::holds_alternative<C::Logs>(value) || std::holds_alternative<C::ClearLogs>(value) ||
      std::holds_alternative<C::AsAccount>(value)) {
    return AGENT_TOO_OLD_TEXT;
  }
  return std::nullopt;
}

asio::awaitable<base::Result<proto::AgentReply>> ask_agent_once(AgentTarget target,
                                                                proto::AgentCommand command) {
  // Worked out now, because `command` is moved into the request before the hint is needed.
  const auto hint = old_agent_hint(command);
  auto connection = co_await connect_agent_with_timeout(
      std::move(target.node), std::move(target.key), target.machine, target.timeout);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto stream = co_await open_packed_stream(*connection);
  if (!stream) {
    co_return std::move(stream.error()).context("{}", proto::OPENING_STREAM_TEXT);
  }
  const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
  if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
    co_return std::move(sent.error());
  }
  // Ends the sending side, which tells the agent that the request is complete. On failure the text
  // is replaced but the kind of the error is kept.
  if (auto finished = co_await stream->send.finish(); !finished) {
    co_return base::Error(std::string(FINISHING_REQUEST_TEXT), finished.error().kind());
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
  if (!reply) {
    // Asked first, since a stated close reason is firmer than the guess that the agent is too old.
    if (auto closed = connection->close_reason()) {
      co_return base::Error(agent_closed_connection_text(*closed),
                            base::ErrorKind::ConnectionReset);
    }
    if (hint) {
      co_return base::Error(std::string(*hint), base::ErrorKind::Unsupported);
    }
    co_return std::move(reply.error()).context("{}", READING_RESPONSE_TEXT);
  }
  close_connection_done(std::move(*connection));
  co_return std::move(*reply);
}

} // namespace quorvel::mesh
