#include "command_audit.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/base/runtime.h"

namespace quorvel::agent::detail {

boost::asio::awaitable<void> record_audit_event(const CommandContext& context,
                                                std::optional<proto::EndpointId> peer,
                                                proto::AuditEvent event) {
  if (!context.audit) {
    co_return;
  }
  std::shared_ptr<Audit> audit = context.audit;
  auto append = [audit, peer, event = std::move(event)]() mutable {
    append_audit_record(*audit, peer, std::move(event));
  };
  if (context.blocking != nullptr) {
    co_await base::run_blocking(*context.blocking, std::move(append));
  } else {
    append();
  }
}

} // namespace quorvel::agent::detail
