#include "quorvel/mesh/agent_client/agent_request.h"

#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/overloaded.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

std::optional<std::string_view> old_agent_hint(const proto::AgentCommand& command) {
  using C = proto::AgentCommand;
  using Hint = std::optional<std::string_view>;
  // A new command names here whether agents from before it know it.
  return std::visit(
      base::Overloaded{
          [](const C::Admin&) -> Hint { return AGENT_TOO_OLD_FOR_ADMIN_TEXT; },
          [](const base::OneOf<C::KeepAwake, C::Change, C::Logs, C::ClearLogs, C::AsAccount> auto&)
              -> Hint { return AGENT_TOO_OLD_TEXT; },
          [](const base::OneOf<C::Info, C::Exec, C::Shell, C::ShellAttach, C::Stat, C::List,
                               C::Download, C::Upload, C::Run, C::Screen> auto&) -> Hint {
            return std::nullopt;
          },
      },
      command.value);
}

std::optional<base::Error> unanswered_request_error(const transport::Connection& connection,
                                                    std::optional<std::string_view> hint) {
  if (connection.close_reason() || !hint) {
    return std::nullopt;
  }
  return base::Error(std::string(*hint), base::ErrorKind::Unsupported);
}

asio::awaitable<base::Result<void>> send_final_request(AgentStream& stream,
                                                       proto::AgentCommand command) {
  const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
  if (auto sent = co_await proto::send_typed_message(stream.send, request); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await stream.send.finish(); !finished) {
    co_return base::Error(std::string(FINISHING_REQUEST_TEXT), finished.error().kind());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<proto::AgentReply>> ask_agent_once(AgentTarget target,
                                                                proto::AgentCommand command) {
  const auto hint = old_agent_hint(command);
  auto opened = co_await open_agent_exchange(std::move(target), proto::OPENING_STREAM_TEXT);
  if (!opened) {
    co_return std::move(opened.error());
  }
  // An agent that turns this device away closes the connection, which may come before the
  // request is written as well as after: either way the failure names the agent's reason.
  const auto closed_by_agent = [&opened]() -> std::optional<base::Error> {
    if (auto closed = opened->connection.close_reason()) {
      return base::Error(agent_closed_connection_text(*closed), base::ErrorKind::ConnectionReset);
    }
    return std::nullopt;
  };
  if (auto sent = co_await send_final_request(opened->stream, std::move(command)); !sent) {
    if (auto closed = closed_by_agent()) {
      co_return std::move(*closed);
    }
    co_return std::move(sent.error());
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(opened->stream.recv);
  if (!reply) {
    if (auto closed = closed_by_agent()) {
      co_return std::move(*closed);
    }
    if (auto too_old = unanswered_request_error(opened->connection, hint)) {
      co_return std::move(*too_old);
    }
    co_return std::move(reply.error()).context("{}", READING_RESPONSE_TEXT);
  }
  close_connection_done(std::move(opened->connection));
  co_return std::move(*reply);
}

} // namespace quorvel::mesh
