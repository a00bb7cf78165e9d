#pragma once
// One question to a machine's agent: a fresh connection on the packed agent protocol, one
// stream, one `AgentRequest` (version 4), one `AgentReply`, then the connection is closed
// with code 0 "done". Nothing lives on between calls, so each call pays for its own
// connection and post-quantum proof. What the answer means, an `Error` answer included, is
// the caller's.

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view FINISHING_REQUEST_TEXT = "finishing request";
// Above the failure of reading the answer.
inline constexpr std::string_view READING_RESPONSE_TEXT = "reading response";
// What an agent that cannot read a newer request most likely is; shown instead of the read's
// failure while the connection is still open.
inline constexpr std::string_view AGENT_TOO_OLD_FOR_ADMIN_TEXT =
    "the agent is too old to open files as the administrator";
inline constexpr std::string_view AGENT_TOO_OLD_TEXT =
    "the agent is too old for this; update Quorvel there";

// The text shown for `command` when an agent does not answer it, or none: `Admin` has its own;
// `KeepAwake`, `Change`, `Logs`, `ClearLogs` and `AsAccount` share one.
std::optional<std::string_view> old_agent_hint(const proto::AgentCommand& command);

// Why a request with `hint` (its `old_agent_hint`) went unanswered on `connection`, for the
// operations that read their answer themselves: none once the connection has a close reason
// (the caller explains the close), else the hint as an `Unsupported` error, else none.
std::optional<base::Error> unanswered_request_error(const transport::Connection& connection,
                                                    std::optional<std::string_view> hint);

// Sends `command` as a version-4 `AgentRequest` on `stream` and finishes its sending half.
// Fails with the write's failure, or "finishing request" (its cause dropped).
boost::asio::awaitable<base::Result<void>> send_final_request(AgentStream& stream,
                                                              proto::AgentCommand command);

// Asks `target`'s agent `command` and gives the answer of whatever kind. Fails with the
// connection's failure (connect_agent_with_timeout), "opening stream" around the stream's,
// the write's failure, "finishing request" (its cause dropped), or, when the answer cannot be
// read: `agent_closed_connection_text` once the connection has a close reason, else the hint
// of `old_agent_hint`, else "reading response" around the read's failure. What the call opened
// is released when it fails or is abandoned.
boost::asio::awaitable<base::Result<proto::AgentReply>> ask_agent_once(AgentTarget target,
                                                                       proto::AgentCommand command);

} // namespace quorvel::mesh
