#pragma once
// The requests that get exactly one answer on their stream: Info, Exec, Stat, List,
// KeepAwake, Change, Logs and ClearLogs. Every failure is an `Error` answer; the operation
// itself never fails.

#include "quorvel/agent/commands/command_context.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/overloaded.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::agent {

inline constexpr std::string_view AGENT_OS = "linux";

// The one list of the requests answered once; every other request has a stream of its own.
using OneAnswerRequest = std::variant<proto::AgentCommand::Info, proto::AgentCommand::Exec,
                                      proto::AgentCommand::Stat, proto::AgentCommand::List,
                                      proto::AgentCommand::KeepAwake, proto::AgentCommand::Change,
                                      proto::AgentCommand::Logs, proto::AgentCommand::ClearLogs>;

// A request of `OneAnswerRequest`, as a visitor of `proto::AgentCommand` takes the group.
template <class Command>
concept OneAnswerCommand = base::AlternativeOf<Command, OneAnswerRequest>;

// The one answer of `request` for `peer`, with the account of an AsAccount wrapper (which
// only Exec uses).
boost::asio::awaitable<proto::AgentReply> answer_request(const CommandContext& context,
                                                         proto::EndpointId peer,
                                                         OneAnswerRequest request,
                                                         std::optional<std::string> account);

// This machine's facts: host name, "linux", the architecture, the agent's version, the
// newest accounts report and the adapter that carries internet traffic. Blocks (the adapter
// probe): run it on the blocking pool.
proto::AgentInfo describe_agent(const CommandContext& context);

} // namespace quorvel::agent
