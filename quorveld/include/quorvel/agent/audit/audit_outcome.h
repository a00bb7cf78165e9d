#pragma once
// The outcome that the agent records for the answer it gave to a request.

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

namespace quorvel::agent {

// The outcome recorded for `answer`: a command's exit, time-out or signal, a listing's size,
// a refusal or failure with its message, logs emptied, or `Ok` without text.
proto::Outcome audit_outcome_of_answer(const proto::AgentReply& answer);

} // namespace quorvel::agent
