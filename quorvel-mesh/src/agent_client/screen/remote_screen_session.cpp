#include "quorvel/mesh/agent_client/screen/remote_screen_session.h"

#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/hex.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

// The names of the agent's answers, in variant order.
constexpr std::array<std::string_view, 16> ANSWER_NAMES = {
    "Info",          "Exec",        "ShellStarted", "ShellAttached", "Stat",      "List",
    "DownloadReady", "UploadReady", "UploadDone",   "Error",         "KeepAwake", "RunStarted",
    "ScreenStarted", "Changed",     "Logs",         "LogsCleared"};
static_assert(ANSWER_NAMES.size() == std::variant_size_v<decltype(proto::AgentReply::value)>);

std::string describe(const proto::AgentReply& answer) {
  std::string text(ANSWER_NAMES[answer.value.index()]);
  if (auto body = proto::encode(answer); body && body->size() > 1) {
    text += ' ';
    text += base::to_hex(base::ByteView(*body).subspan(1));
  }
  return text;
}

RemoteScreenOutcome failed(base::Error error) {
  return RemoteScreenOutcome{RemoteScreenOutcome::Failed{std::move(error)}};
}

// What a failed read of the first answer means.
RemoteScreenOutcome after_failed_read(const transport::Connection& connection, base::Error error) {
  if (auto closed = connection.close_reason()) {
    if (is_unauthorized_close(*closed)) {
      close_connection_done(connection);
      return RemoteScreenOutcome{
          RemoteScreenOutcome::Refused{std::string(NOT_ALLOWED_ON_MACHINE_TEXT)}};
    }
    return failed(std::move(error).context("{}", WAITING_FOR_DESKTOP_TEXT));
  }
  if (error.is(base::ErrorKind::UnexpectedEof)) {
    // An agent that does not know the request ends the stream without an answer.
    close_connection_done(connection);
    return RemoteScreenOutcome{
        RemoteScreenOutcome::Refused{std::string(AGENT_TOO_OLD_FOR_SCREEN_TEXT)}};
  }
  return failed(std::move(error).context("{}", WAITING_FOR_DESKTOP_TEXT));
}

asio::awaitable<RemoteScreenOutcome> open_session(MeshNode node, DeviceKey key,
                                                  crypto::EndpointId machine,
                                                  base::Clock::duration connect_limit,
                                                  proto::AgentCommand::Screen options) {
  base::Clock& clock = *node.runtime.clock;
  auto connection =
      co_await connect_agent_with_timeout(std::move(node), std::move(key), machine, connect_limit);
  if (!connection) {
    co_return failed(std::move(connection.error()));
  }
  auto stream = co_await open_packed_stream(*connection);
  if (!stream) {
    co_return failed(std::move(stream.error()));
  }
  const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, proto::AgentCommand{options}};
  if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
    co_return failed(std::move(sent.error()));
  }
  auto answer = co_await proto::within_time_limit(
      clock, SCREEN_ANSWER_LIMIT, proto::receive_typed_message<proto::AgentReply>(stream->recv));
  if (!answer) {
    co_return failed(
        base::Error(std::string(TIMED_OUT_WAITING_FOR_DESKTOP_TEXT), base::ErrorKind::TimedOut));
  }
  if (!*answer) {
    co_return after_failed_read(*connection, std::move(answer->error()));
  }
  const proto::AgentReply& reply = **answer;
  if (std::holds_alternative<proto::AgentReply::ScreenStarted>(reply.value)) {
    co_return RemoteScreenOutcome{
        RemoteScreenOutcome::Started{ScreenSession{*connection, std::move(*stream)}}};
  }
  close_connection_done(*connection);
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&reply.value)) {
    if (refusal->code == proto::AgentErrorCode::Unavailable) {
      co_return RemoteScreenOutcome{RemoteScreenOutcome::Unavailable{refusal->message}};
    }
    co_return RemoteScreenOutcome{RemoteScreenOutcome::Refused{refusal->message}};
  }
  co_return failed(base::Error(fmt::format("{}: {}", UNEXPECTED_ANSWER_TEXT, describe(reply)),
                               base::ErrorKind::InvalidData));
}

} // namespace

asio::awaitable<RemoteScreenOutcome> open_remote_screen_session(MeshNode node, DeviceKey key,
                                                                crypto::EndpointId machine,
                                                                base::Clock::duration connect_limit,
                                                                proto::AgentCommand::Screen options,
                                                                ScreenInputReceiver& input) {
  using namespace asio::experimental::awaitable_operators;
  // Input that arrives before the session started is dropped; the senders going away drops the
  // opening, and with it the connection it made.
  auto raced =
      co_await (wait_until_input_closed(input) ||
                open_session(std::move(node), std::move(key), machine, connect_limit, options));
  if (raced.index() == 0) {
    co_return RemoteScreenOutcome{RemoteScreenOutcome::Cancelled{}};
  }
  co_return std::move(std::get<1>(raced));
}

} // namespace quorvel::mesh
