#pragma once
// The Exec request: one program run to its end (or its time limit) with its exit status and
// its captured output in a single answer.

#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/trust/lost_permission.h"

#include "quorvel/proto/agent_messages.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::chrono::milliseconds DEFAULT_EXEC_TIMEOUT{60000};
inline constexpr std::uint64_t MAX_EXEC_TIMEOUT_MS = 900000;
inline constexpr std::size_t MAX_EXEC_OUTPUT = 4194304;
inline constexpr std::size_t MAX_EXEC_ARGUMENTS = 256;
inline constexpr std::size_t MAX_EXEC_ARGUMENT_LEN = 16384;
// How long the answer waits for each output reader once the command has ended.
inline constexpr std::chrono::seconds OUTPUT_DRAIN_WAIT{2};

inline constexpr std::string_view ARGV_EMPTY = "argv is empty";
inline constexpr std::string_view PROGRAM_NAME_EMPTY = "program name is empty";
inline constexpr std::string_view TOO_MANY_ARGUMENTS = "at most 256 arguments allowed";
// With the first 40 characters of the argument.
inline constexpr std::string_view ARGUMENT_TOO_LONG = "argument too long or contains NUL: {}…";
inline constexpr std::string_view TIMEOUT_TOO_LONG = "timeout above 900000 ms";
inline constexpr std::string_view STDOUT_NOT_CAPTURED = "stdout not captured";
inline constexpr std::string_view STDERR_NOT_CAPTURED = "stderr not captured";
inline constexpr std::string_view COMMAND_STOPPED_LOG =
    "command stopped: the device lost the exec permission";

// Runs `request` for `peer` (under `account`, the name of an AsAccount wrapper) and answers
// with its `ExecResult`, or with an `Error` for every failure. The whole tree of the command
// is stopped when its time runs out or the peer loses the exec permission.
boost::asio::awaitable<proto::AgentReply> run_exec(const CommandContext& context,
                                                   proto::EndpointId peer,
                                                   proto::AgentCommand::Exec request,
                                                   std::optional<std::string> account);

// An `Error` answer.
proto::AgentReply error_reply(proto::AgentErrorCode code, std::string message);

} // namespace quorvel::agent
