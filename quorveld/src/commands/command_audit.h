#pragma once
// Appending the audit records of commands off the event loop.

#include "quorvel/agent/commands/command_context.h"

#include "quorvel/proto/audit_record.h"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace quorvel::agent::detail {

// Appends `event` to the context's audit log, when it has one, on the blocking pool when the
// context has one.
boost::asio::awaitable<void> record_audit_event(const CommandContext& context,
                                                std::optional<proto::EndpointId> peer,
                                                proto::AuditEvent event);

} // namespace quorvel::agent::detail
