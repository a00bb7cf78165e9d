#pragma once
// The one-line text of an audit event, as `quorveld audit` prints it, and the outcome that the
// agent records for the answer it gave to a request.

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include <string>
#include <string_view>

namespace quorvel::agent {

// A session id as the texts show it: its first 8 bytes when it is longer and byte 8 starts a
// character, else whole.
std::string_view short_session(std::string_view session);

// The event's text, without a line feed. Control characters are left for the printer to escape.
std::string audit_event_text(const proto::AuditEvent& event);

// The outcome recorded for `answer`: a command's exit, time-out or signal, a listing's size,
// a refusal or failure with its message, logs emptied, or `Ok` without text.
proto::Outcome audit_outcome_of_answer(const proto::AgentReply& answer);

} // namespace quorvel::agent
