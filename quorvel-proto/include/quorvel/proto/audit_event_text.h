#pragma once
// The plain one-line text of an audit event, in the terse lower-case style of logs and
// exports: what `quorveld audit` prints and what the app's export of activity writes in its
// column "event".

#include "quorvel/proto/audit_record.h"

#include <string>
#include <string_view>

namespace quorvel::proto {

// A session id as the texts show it: its first 8 bytes when it is longer and byte 8 starts a
// character, else whole.
std::string_view short_session(std::string_view session);

// The event's text, without a line feed. Control characters are left for the printer to escape.
std::string describe_activity_event(const AuditEvent& event);

} // namespace quorvel::proto
