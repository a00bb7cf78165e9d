#pragma once
// The stream side of file transfers and administrator requests. Downloads and uploads are done
// by the file services of this build, which race their work against the loss of the
// permission it needs; here each one leaves its audit record. Administrator requests are
// refused: this agent already runs with administrator rights, so it serves no operation
// through an administrator path, but it still checks their paths, bounds them to 16 at once
// and audits each as its inner operation.

#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view ADMIN_BUSY =
    "the agent is already busy with other requests as the administrator";
inline constexpr std::string_view ADMIN_NOT_NEEDED =
    "Quorvel already has administrator rights on this machine";
// "{}" is the message answered, or the error of the stream.
inline constexpr std::string_view AS_ADMINISTRATOR = "as administrator: {}";

// The audit event of an administrator request's inner operation, with `outcome`.
proto::AuditEvent admin_audit_event(const proto::AdminFileRequest& request, proto::Outcome outcome);

boost::asio::awaitable<base::Result<void>> serve_download(Agent agent, AgentStream& stream,
                                                          crypto::EndpointId peer,
                                                          proto::DownloadRequest request);

boost::asio::awaitable<base::Result<void>> serve_upload(Agent agent, AgentStream& stream,
                                                        crypto::EndpointId peer,
                                                        proto::UploadRequest request);

boost::asio::awaitable<base::Result<void>> serve_admin(Agent agent, AgentStream& stream,
                                                       crypto::EndpointId peer,
                                                       proto::AgentCommand::Admin request);

} // namespace quorvel::agent
