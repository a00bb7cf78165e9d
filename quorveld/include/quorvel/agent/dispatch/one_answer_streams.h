#pragma once
// The requests answered once (`OneAnswerRequest`). The work is `AgentServices::answer_request`'s;
// around it, the audit record that stands for the request is chosen before the work, gets its
// outcome from the answer, and is appended before the answer is written, so a peer holding the
// answer finds the record in the log.

#include "quorvel/agent/commands/one_answer_requests.h"
#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quorvel::agent {

// The audit event of a one-answer request, with its outcome still empty.
proto::AuditEvent one_answer_audit_event(const OneAnswerRequest& request);

// Answers `request` on `stream` and finishes it. `account` only for an `Exec` made through
// `AsAccount`. Fails only when writing the answer fails.
boost::asio::awaitable<base::Result<void>> serve_one_answer(Agent agent, AgentStream& stream,
                                                            crypto::EndpointId peer,
                                                            OneAnswerRequest request,
                                                            std::optional<std::string> account);

} // namespace quorvel::agent
