#pragma once
// Shells for terminal sessions: the program on a pseudo-terminal of its own, feeding a
// `Session` (terminal_sessions/sessions.h) with its output and its exit, and taking the session's
// keystrokes and resizes.
//
// Each shell has a reader thread that appends the terminal's output to the session, and two
// tasks on a strand of its own: a writer that hands queued keystrokes (at most
// SHELL_INPUT_CHUNKS waiting) to the terminal, and a waiter that notes the program's end at
// least LAST_OUTPUT_WAIT after it, once the reader has taken the terminal's last output (the
// terminal has no other side any more, or stayed silent for LAST_OUTPUT_WAIT). They hold the
// session weakly; the program ends when the session is stopped or the last holder of the
// session lets it go.

#include "quorvel/agent/commands/command_plan.h"
#include "quorvel/agent/terminal_sessions/sessions.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {
class PackedRecv;
}

namespace quorvel::agent {

inline constexpr std::size_t SHELL_INPUT_CHUNKS = 64;
inline constexpr std::size_t TERMINAL_READ_CHUNK = 65536;
// The most bytes of one input frame of a terminal's stream (65,536 and 1,024 over).
inline constexpr std::size_t MAX_SHELL_INPUT_FRAME = 66560;
inline constexpr std::uint16_t MAX_TERMINAL_SIDE = 1000;
inline constexpr std::size_t MAX_TERM_LEN = 64;
inline constexpr std::size_t MAX_SHELL_ARGUMENTS = 256;
inline constexpr std::size_t MAX_SHELL_ARGUMENT_LEN = 16384;
// The least time between the program's end and the session's exit; also how long the
// terminal may stay silent after the end before its output counts as complete.
inline constexpr std::chrono::milliseconds LAST_OUTPUT_WAIT{300};
// How long the reader waits for more of a burst of output before handing it on.
inline constexpr std::chrono::microseconds TERMINAL_GATHER_WAIT{1000};
inline constexpr std::string_view DEFAULT_TERM = "xterm-256color";

inline constexpr std::string_view COLS_OUT_OF_RANGE = "cols must be 1..=1000";
inline constexpr std::string_view ROWS_OUT_OF_RANGE = "rows must be 1..=1000";
inline constexpr std::string_view ARGV_MUST_NAME_PROGRAM = "argv must name a program";
inline constexpr std::string_view ARGV_EXCEEDS_LIMITS = "argv exceeds limits";
inline constexpr std::string_view INVALID_TERM = "invalid TERM value";

// Checks `request` (sizes, program, TERM) and gives the first failure's text.
std::optional<std::string> check_shell_request(const proto::AgentCommand::Shell& request);

// Starts the shell of `request` for `owner` as `plan` says, with its tasks on a strand of
// `executor`, in no table yet; `clock` gives the session's start and the waiter's pause.
// Fails with the texts of `check_shell_request` or of the start ("opening pty: ...",
// "starting <label>: ..."). The label is the program as sent, or "default shell", and
// "<label> as <account>" under an account.
base::Result<std::shared_ptr<Session>> spawn_pty_session(boost::asio::any_io_executor executor,
                                                         base::Clock& clock,
                                                         const proto::AgentCommand::Shell& request,
                                                         const crypto::EndpointId& owner,
                                                         const CommandPlan& plan);

// `spawn_pty_session` bounded by the table: refused with "session limit reached (64)" when
// the table is full before or after the start (a shell started meanwhile is stopped). The
// session is in the table when this returns.
base::Result<std::shared_ptr<Session>> open_shell_session(boost::asio::any_io_executor executor,
                                                          Sessions& sessions,
                                                          const proto::AgentCommand::Shell& request,
                                                          const crypto::EndpointId& owner,
                                                          const CommandPlan& plan);

// Reads the peer's `ShellInput` frames (at most MAX_SHELL_INPUT_FRAME bytes each) from
// `input` into `session`: keystrokes and resizes. True when the peer sent `Close`; false when
// its input ended, broke or did not decode, or the session takes no more input.
boost::asio::awaitable<bool> pump_shell_input(mesh::PackedRecv& input,
                                              std::shared_ptr<Session> session);

} // namespace quorvel::agent
