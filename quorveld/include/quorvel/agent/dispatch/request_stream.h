#pragma once
// One agent request per stream: read within 30 seconds and at most 4,259,840 bytes, checked
// for protocol version 4, unwrapped from `AsAccount`, checked against the permission it needs
// here, and then handed to the command that serves it. A missing permission is logged, leaves
// a `Denied` audit record and is answered with `Forbidden`.
//
// Every command ends its stream with `send_answer_and_finish` (one answer) or, when it streams,
// writes its first answer as a frame and finishes later with `finish_answer_stream`.

#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/permissions.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::agent {

// The largest request frame: 4 MiB and 64 KiB.
inline constexpr std::size_t MAX_REQUEST_BYTES = 4259840;
// Longer request frames need one of the agent's large-request permits while they are read.
inline constexpr std::size_t LARGE_REQUEST_BYTES = 65536;
inline constexpr std::chrono::seconds REQUEST_DEADLINE{30};
// Refused requests are described in the logs within this many bytes.
inline constexpr std::size_t DENIED_REQUEST_TEXT_LIMIT = 512;

// "{}" are the frame's length and MAX_REQUEST_BYTES.
inline constexpr std::string_view REQUEST_TOO_LARGE =
    "request of {} bytes exceeds the {}-byte limit";
inline constexpr std::string_view TIMED_OUT_WAITING_FOR_REQUEST = "timed out waiting for request";
// "{}" are this agent's version and the request's.
inline constexpr std::string_view PROTOCOL_MISMATCH = "agent speaks protocol {}, got {}";
inline constexpr std::string_view ONLY_COMMANDS_AS_ACCOUNT =
    "only commands, `qv run` and shells run as an account of the network";
inline constexpr std::string_view REQUEST_DENIED = "request denied by the access rules";
// "{}" is the permission's name.
inline constexpr std::string_view PERMISSION_MISSING =
    "the network's access rules do not give this device the {} permission on this machine";

// The permission a command needs here, or none (`Info`, a `KeepAwake` query). `Admin` needs
// read or write by its inner request (and shell besides, see `needed_permissions`);
// `AsAccount` what its inner command needs.
std::optional<proto::Permission> permission_needed_for_request(const proto::AgentCommand& command);

// The permissions a command needs, in the order they are checked.
std::array<std::optional<proto::Permission>, 2>
needed_permissions(const proto::AgentCommand& command);

// The first of `needed` that `peer` lacks, reading its permissions once per entry.
std::optional<proto::Permission>
check_needed_permissions(const std::array<std::optional<proto::Permission>, 2>& needed,
                         const Trust& trust, const crypto::EndpointId& peer);

// What the stream's task is doing once the request is known: "info", "shell resume", ...
std::string_view command_label(const proto::AgentCommand& command);

// A request the dispatcher serves: the command without its `AsAccount` wrapper, and the
// account it runs as.
struct AdmittedRequest {
  proto::AgentCommand command;
  std::optional<std::string> account;
};

// Checks the version and unwraps `AsAccount`; an `Error` answer when the request is refused
// before its permission is looked at (`UnsupportedVersion`, `InvalidRequest`). Pure.
std::variant<AdmittedRequest, proto::ErrorBody> admit_request(proto::AgentRequest request);

// The request a frame's body holds; fails (kind InvalidData) with the frame layer's decode
// error when it holds none. Bytes after the request are ignored.
base::Result<proto::AgentRequest> decode_agent_request(base::ByteView body);

// Reads the request frame of `stream`: a length above MAX_REQUEST_BYTES fails before the body
// is read; one above LARGE_REQUEST_BYTES waits for a permit of `large_requests` and holds it
// while the body is read. Fails with the stream's or the decoder's error.
boost::asio::awaitable<base::Result<proto::AgentRequest>>
read_agent_request(AgentStream& stream, base::Permits& large_requests);

// Serves one stream from its first byte to its end. Fails with the error that ended it
// (reading, the deadline, writing); refusals are answers, not failures. Once the request is
// known and unwrapped, the label of the running task becomes its `command_label`. `connection`
// is the stream's, for requests that outlive their input and must notice its close.
boost::asio::awaitable<base::Result<void>>
serve_request_stream(Agent agent, crypto::EndpointId peer, AgentStream stream,
                     transport::WeakConnection connection);

// Writes `reply` as one frame, then `finish_answer_stream`.
boost::asio::awaitable<base::Result<void>> send_answer_and_finish(AgentStream& stream,
                                                                  const proto::AgentReply& reply);

// Sends what the packed writer holds and finishes the send half. Fails when the half was
// finished or reset already, the peer stopped it, or the connection is lost.
boost::asio::awaitable<base::Result<void>> finish_answer_stream(AgentStream& stream);

// Answers `body` as an `Error` and finishes (`body` must outlive the call); gives the refusal's
// text, or the sending error.
boost::asio::awaitable<base::Result<std::string>>
answer_error_and_finish(AgentStream& stream, const proto::ErrorBody& body);

} // namespace quorvel::agent
