#pragma once
// Remote shells on a machine's agent, as the app's terminal sessions use them. Every start
// and every re-attachment opens a connection of its own on the packed agent protocol, with
// one stream:
//
//     app                                   agent
//     AgentRequest {4, Shell | ShellAttach |
//                   AsAccount {account, Shell}}  ---->
//                                     <----  ShellStarted | ShellAttached | Error
//     ShellInput frames (Data, Resize)  ---->
//                                     <----  the shell's output bytes
//     ShellInput Close, finish          ---->
//     close the connection 0 "closed"
//
// Once an operation has returned a shell, the connection and the stream's halves are the
// caller's; the client keeps nothing between calls. A refused re-attachment closes its
// connection with 0 "done"; `close_shell_stream` ends a shell with 0 "closed".

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// The connection limits the terminal sessions give a start and a re-attachment.
inline constexpr std::chrono::seconds SHELL_START_CONNECT_LIMIT{30};
inline constexpr std::chrono::seconds SHELL_ATTACH_CONNECT_LIMIT{10};
// A shell's connection carries nothing while nobody types and the shell prints nothing: it is
// kept open with a ping after this long without a packet, well within the idle timeout.
inline constexpr std::chrono::seconds SHELL_KEEP_ALIVE{10};
// How long `close_shell_stream` waits for the agent to end the stream.
inline constexpr std::chrono::milliseconds SHELL_CLOSE_WAIT{500};
// The terminal type the terminal sessions announce.
inline constexpr std::string_view SHELL_TERMINAL_TYPE = "xterm-256color";

// Above the failure of opening the stream of a new shell.
inline constexpr std::string_view OPENING_SHELL_STREAM_TEXT = "opening shell stream";
// "agent refused the shell: <the agent's message>".
inline constexpr std::string_view AGENT_REFUSED_SHELL_FORMAT = "agent refused the shell: {}";
// The close reason of a shell stream that the terminal ended.
inline constexpr std::string_view SHELL_CLOSED_REASON = "closed";

// What a new shell runs, and how.
struct ShellOptions {
  // What to run instead of the machine's default shell.
  std::optional<std::string> program;
  // The terminal type the shell is told about.
  std::optional<std::string> terminal_type;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // The run-as account of the network under which the shell runs.
  std::optional<std::string> account;
};

// A shell the agent started: the caller's connection and stream from now on.
struct StartedShell {
  transport::Connection connection;
  AgentStream stream;
  proto::ShellSessionId session_id{};
  // How long the agent keeps the shell after its connection breaks.
  std::chrono::seconds detach_grace{0};
};

struct AttachOutcome {
  struct Attached {
    transport::Connection connection;
    AgentStream stream;
    // The output position from which the agent sends again.
    std::uint64_t resumed_from = 0;
    // How much output the agent no longer had.
    std::uint64_t lost_bytes = 0;
  };
  // The machine answered with an error or shut this device out: trying again is pointless.
  struct Refusal {
    std::string text;
  };
  // Trying again later may work.
  struct Failure {
    base::Error error;
  };
  std::variant<Attached, Refusal, Failure> value;
};

// The agent command of a new shell: `Shell` (the program as a one-element argument vector),
// inside `AsAccount` when an account is given.
proto::AgentCommand shell_command(const ShellOptions& options);

// Starts a shell on `target`'s agent. Fails with the connection's failure
// (`connect_agent_with_timeout`) as it is, "opening shell stream" around the stream's failure,
// the write's failure, "agent refused the shell: <message>" for an `Error` answer,
// "unexpected response: <answer>" for any answer but `ShellStarted`, and the text of
// `describe_shell_read_failure` when the answer cannot be read. Reading the answer has no
// limit beyond the connection's own.
boost::asio::awaitable<base::Result<StartedShell>> start_shell_session(AgentTarget target,
                                                                       ShellOptions options);

// Re-attaches to the shell `session_id` on `target`'s agent, asking for its output from
// `offset` (the bytes received on earlier streams). An `Error` answer closes the connection
// with 0 "done" and is a `Refusal` with the agent's message; a failed read after the agent
// closed the connection as unauthorized is a `Refusal` with the whole error text; every other
// failure is a `Failure`.
boost::asio::awaitable<AttachOutcome> attach_shell_session(AgentTarget target,
                                                           proto::ShellSessionId session_id,
                                                           std::uint64_t offset, std::uint16_t cols,
                                                           std::uint16_t rows);

// Ends a started or attached shell: sends `Close`, finishes the send half, waits until the
// agent's half of the stream has ended or SHELL_CLOSE_WAIT has passed on `clock` (output that
// still comes is dropped), then closes the connection with 0 "closed". Reports nothing: a
// stream or connection that is gone already is simply closed again. `clock` must outlive the
// call.
boost::asio::awaitable<void>
close_shell_stream(base::Clock& clock, transport::Connection connection, AgentStream stream);

// The error of a failed read of the agent's answer: `agent_closed_connection_text` once the
// connection has a close reason, else "reading response" around `error`.
base::Error describe_shell_read_failure(const transport::Connection& connection, base::Error error);

} // namespace quorvel::mesh
