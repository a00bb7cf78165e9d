#pragma once
// The stream side of terminal sessions: `Shell` starts one and `ShellAttach` re-attaches its
// owner; after the first answer the stream carries the session's output as `ShellOutput`
// frames and the peer's `ShellInput` frames to the session.
//
//     peer                                        agent
//     AgentRequest {4, Shell | ShellAttach}  ---->
//                                           <----  ShellStarted | ShellAttached | Error
//     ShellInput Data | Resize | Close       ---->
//                                           <----  ShellOutput Data ..., then Exit; finish
//
// A broken stream never ends a session: it detaches it, and the owner may re-attach within the
// grace. `Close` ends it ("closed"), so does the program's end once all its output was sent
// ("exited"). A newer attach takes the session over and the older stream ends quietly. The
// revocation watcher stops the sessions of peers that lose the shell permission.

#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/terminal_sessions/sessions.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view UNKNOWN_OR_EXPIRED_SESSION = "unknown or expired session";
inline constexpr std::string_view SHELL_STARTED = "shell started";
inline constexpr std::string_view SHELL_REATTACHED = "shell reattached";
// "{}" is the grace in seconds, as "300s".
inline constexpr std::string_view SHELL_DETACHED = "shell detached; resumable for {}";
inline constexpr std::string_view ACCESS_REVOKED = "access revoked";
inline constexpr std::string_view SHELL_END_EXITED = "exited";
inline constexpr std::string_view SHELL_END_CLOSED = "closed";

// Where a re-attaching peer resumes: its position clamped into the kept window, and how many
// bytes between its position and that are lost.
struct ResumePoint {
  std::uint64_t resumed_from = 0;
  std::uint64_t lost_bytes = 0;
  friend bool operator==(const ResumePoint&, const ResumePoint&) = default;
};
ResumePoint resume_point(OutputWindow window, std::uint64_t asked);

// Starts a session and serves its stream; the shell permission has been checked.
boost::asio::awaitable<base::Result<void>> serve_shell(Agent agent, AgentStream& stream,
                                                       crypto::EndpointId peer,
                                                       proto::AgentCommand::Shell request,
                                                       std::optional<std::string> account);

// Re-attaches the peer to one of its sessions and serves the stream from where it asks.
boost::asio::awaitable<base::Result<void>>
serve_shell_attach(Agent agent, AgentStream& stream, crypto::EndpointId peer,
                   proto::AgentCommand::ShellAttach request);

// On every change of the Trust, stops the sessions of the peers that lost every permission or
// the shell permission since the previous look, and logs and audits (`Revoked`) each. Holds
// the Trust, the table and the audit log weakly and ends when one of them is gone.
void spawn_revocation_watcher(const std::shared_ptr<Trust>& trust,
                              const std::shared_ptr<Sessions>& sessions,
                              const std::shared_ptr<Audit>& audit,
                              const boost::asio::any_io_executor& executor);

} // namespace quorvel::agent
