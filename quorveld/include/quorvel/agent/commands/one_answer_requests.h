#pragma once
// The requests that get exactly one answer on their stream: Info, Exec, Stat, List,
// KeepAwake, Change, Logs and ClearLogs. Every failure is an `Error` answer; the operation
// itself never fails.

#include "quorvel/agent/commands/command_context.h"

#include "quorvel/proto/agent_messages.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view NEEDS_OWN_STREAM = "this request needs its own stream";
inline constexpr std::string_view AGENT_OS = "linux";

// The one answer of `command` for `peer`, with the account of an AsAccount wrapper (which
// only Exec uses). Streamed requests are refused with "this request needs its own stream".
boost::asio::awaitable<proto::AgentReply> answer_request(const CommandContext& context,
                                                         proto::EndpointId peer,
                                                         proto::AgentCommand command,
                                                         std::optional<std::string> account);

// This machine's facts: host name, "linux", the architecture, the agent's version, the
// newest accounts report and the adapter that carries internet traffic. Blocks (the adapter
// probe): run it on the blocking pool.
proto::AgentInfo describe_agent(const CommandContext& context);

} // namespace quorvel::agent
