/*
 * Starts, reattaches to and closes shells that a remote agent runs. Starting and attaching take
 * the same path: open an exchange, turn on keep-alive, send one request, read one reply and, on
 * success, move the open connection and stream to the caller. They report trouble differently: a
 * start gives a plain error, while an attach separates a refusal from other failures. Closing
 * takes the connection and stream back and ends them in order.
 */
#include "quorvel/mesh/agent_client/shell/remote_shell.h"

#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/proto/exchange.h"

#include "quorvel/base/clock.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

asio::awaitable<base::Result<void>> send_shell_request(AgentStream& stream,
                                                       proto::AgentCommand command) {
  const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
  co_return co_await proto::send_typed_message(stream.send, request);
}

// Reads and drops what the agent still sends until its half of the stream ends; then true.
asio::awaitable<bool> drain_until_ended(PackedRecv& recv) {
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto [code, count] =
        co_await recv.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Any error code counts as the end, a reset as much as a clean finish, so a caller cannot tell
    // the two apart.
    if (code) {
      co_return true;
    }
  }
}

AttachOutcome attach_failure(base::Error error) {
  return AttachOutcome{AttachOutcome::Failure{std::move(error)}};
}

} // namespace

proto::AgentCommand shell_command(const ShellOptions& options) {
  using C = proto::AgentCommand;
  C::Shell shell{options.cols, options.rows, std::nullopt, options.terminal_type};
  if (options.program) {
    // The program becomes a single argument and is not split: "top -d 5" would be one element,
    // spaces included. With no program, argv stays unset.
    shell.argv = std::vector<std::string>{*options.program};
  }
  // An account wraps the shell command in a second command. The inner one is boxed because a
  // command type cannot hold itself by value.
  if (options.account) {
    return C{C::AsAccount{*options.account, proto::Boxed<C>(C{std::move(shell)})}};
  }
  return C{std::move(shell)};
}

// A failed read is often just the symptom of a closed connection. When a close reason is known it
// replaces the read error and the kind becomes ConnectionReset; otherwise the read error is kept,
// with context added.
base::Error describe_shell_read_failure(const transport::Connection& connection,
                                        base::Error error) {
  if (auto closed = connection.close_reason()) {
    return base::Error(agent_closed_connection_text(*closed), base::ErrorKind::ConnectionReset);
  }
  return std::move(error).context("{}", READING_RESPONSE_TEXT);
}

asio::awaitable<base::Result<StartedShell>> start_shell_session(AgentTarget target,
                                                                ShellOptions options) {
  auto opened = co_await open_agent_exchange(std::move(target), OPENING_SHELL_STREAM_TEXT);
  if (!opened) {
    co_return std::move(opened.error());
  }
  // Set before the request goes out, so it already covers the wait for the reply, and it stays
  // with the connection that the caller receives.
  opened->connection.keep_alive(SHELL_KEEP_ALIVE);
  // Named before it is awaited: g++ 12 mishandles temporaries there.
  proto::AgentCommand command = shell_command(options);
  if (auto sent = co_await send_shell_request(opened->stream, std::move(command)); !sent) {
    co_return std::move(sent.error());
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(opened->stream.recv);
  if (!reply) {
    co_return describe_shell_read_failure(opened->connection, std::move(reply.error()));
  }
  if (auto* started = std::get_if<proto::AgentReply::ShellStarted>(&reply->value)) {
    co_return StartedShell{
        std::move(opened->connection), std::move(opened->stream), started->session_id,
        base::seconds_of(started->detach_grace_secs, proto::LONGEST_DETACH_GRACE)};
  }
  if (const auto* refusal = std::get_if<proto::AgentReply::Error>(&reply->value)) {
    // One line for people; the agent's code stays with it for callers that look.
    co_return base::Error(fmt::format(fmt::runtime(AGENT_REFUSED_SHELL_FORMAT), refusal->message),
                          refusal->to_error().kind())
        .with_reason(*refusal);
  }
  co_return unexpected_agent_response(*reply);
}

// Asks to rejoin an existing session from a given output offset. The agent's answer may differ
// from what was asked, so the outcome carries the offset it really resumed from and the number of
// bytes lost.
asio::awaitable<AttachOutcome> attach_shell_session(AgentTarget target,
                                                    proto::ShellSessionId session_id,
                                                    std::uint64_t offset, std::uint16_t cols,
                                                    std::uint16_t rows) {
  using C = proto::AgentCommand;
  auto opened = co_await open_agent_exchange(std::move(target), OPENING_SHELL_STREAM_TEXT);
  if (!opened) {
    co_return attach_failure(std::move(opened.error()));
  }
  opened->connection.keep_alive(SHELL_KEEP_ALIVE);
  C command{C::ShellAttach{session_id, offset, cols, rows}};
  if (auto sent = co_await send_shell_request(opened->stream, std::move(command)); !sent) {
    co_return attach_failure(std::move(sent.error()));
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(opened->stream.recv);
  if (!reply) {
    base::Error error = describe_shell_read_failure(opened->connection, std::move(reply.error()));
    // A close for lack of authorization is an answer from the agent even though no reply arrived,
    // so it becomes a Refusal. Every other read failure stays a Failure.
    if (auto closed = opened->connection.close_reason(); closed && is_unauthorized_close(*closed)) {
      co_return AttachOutcome{AttachOutcome::Refusal{error.chain_text()}};
    }
    co_return attach_failure(std::move(error));
  }
  if (auto* attached = std::get_if<proto::AgentReply::ShellAttached>(&reply->value)) {
    co_return AttachOutcome{AttachOutcome::Attached{std::move(opened->connection),
                                                    std::move(opened->stream),
                                                    attached->resumed_from, attached->lost_bytes}};
  }
  if (auto* refusal = std::get_if<proto::AgentReply::Error>(&reply->value)) {
    // Moving the connection out does not disturb the refusal, which points into the reply.
    close_connection_done(std::move(opened->connection));
    co_return AttachOutcome{AttachOutcome::Refusal{std::move(refusal->message)}};
  }
  co_return attach_failure(unexpected_agent_response(*reply));
}

// Sends a close message, finishes the sending half, then waits a limited time for the agent to end
// its half before closing the connection. Closing at once could discard the message while it is
// still in flight. Step results are ignored so that the connection is closed whichever step fails.
// The clock is held by reference and must outlive the coroutine, while the connection and stream
// are owned by it.
asio::awaitable<void> close_shell_stream(base::Clock& clock, transport::Connection connection,
                                         AgentStream stream) {
  const proto::ShellInput close{proto::ShellInput::Close{}};
  (void)co_await proto::send_typed_message(stream.send, close);
  (void)co_await stream.send.finish();
  (void)co_await proto::within_time_limit(clock, SHELL_CLOSE_WAIT, drain_until_ended(stream.recv));
  connection.close(proto::CLOSE_DONE.code, SHELL_CLOSED_REASON);
}

} // namespace quorvel::mesh
