#pragma once
// The Run request: a command text through the machine's command interpreter with live input
// and output on the request's stream, as a remote shell command runs.
//
//     peer                                   agent
//     AgentRequest {Run | AsAccount{Run}}  ---->
//                                     <----  RunStarted | Error (SpawnFailed)
//     raw input bytes, then finish      ---->
//                                     <----  RunEvent Stdout / Stderr pieces as they come
//                                     <----  RunEvent Exit code | Error text, then finish
//
// A run has no time limit and no output cap; output is forwarded piece by piece. Once the
// command has exited, output is still forwarded while each piece follows the last within one
// second. A lost connection (a failed input copy, an output piece that cannot be sent, or the
// connection's close, also after the peer finished its input) or a lost exec permission stops
// the whole process tree.

#include "quorvel/agent/commands/command_context.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/agent_messages.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::size_t RUN_EVENT_QUEUE = 4;
inline constexpr std::size_t RUN_INPUT_CHUNK = 8192;
// How long output may pause after the command's exit before the run ends.
inline constexpr std::chrono::seconds RUN_AFTER_EXIT_QUIET{1};
inline constexpr std::string_view RUN_STARTED_TEXT = "started";
inline constexpr std::string_view DEVICE_DISCONNECTED = "stopped: the device disconnected";

// Serves `request` for `peer` on `stream`, whose request frame was read already, and audits
// the run; `connection` is the stream's. Completes when the run is over and its stream dealt
// with.
boost::asio::awaitable<void>
handle_run_request(const CommandContext& context, proto::EndpointId peer,
                   std::optional<std::string> account, proto::AgentCommand::Run request,
                   mesh::AgentStream& stream, transport::WeakConnection connection);

} // namespace quorvel::agent
