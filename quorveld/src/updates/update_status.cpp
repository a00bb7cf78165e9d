#include "quorvel/agent/updates/update_status.h"

#include "quorvel/base/code_points.h"

namespace quorvel::agent {

void set_agent_update_status(SharedUpdateStatus& slot, UpdateStatus status) {
  std::lock_guard lock(slot.mu_);
  slot.watch_.set(std::move(status));
}

UpdateStatus get_agent_update_status(const SharedUpdateStatus& slot) {
  return slot.watch().current().value;
}

bool begin_update_if_idle(SharedUpdateStatus& slot) {
  using S = UpdateStatus;
  std::lock_guard lock(slot.mu_);
  const UpdateStatus now = slot.watch_.current().value;
  const bool idle = std::holds_alternative<S::Ready>(now.value) ||
                    std::holds_alternative<S::Newest>(now.value) ||
                    std::holds_alternative<S::Failed>(now.value);
  if (idle) {
    slot.watch_.set({S::Looking{}});
  }
  return idle;
}

std::string printable_clip(std::string_view text, std::size_t limit) {
  static constexpr std::string_view REPLACEMENT_BYTES = "\xEF\xBF\xBD";
  std::string clipped;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = base::next_code_point(text, at);
    if (base::is_control(c)) {
      continue;
    }
    const std::string_view bytes =
        c == base::REPLACEMENT_CHARACTER ? REPLACEMENT_BYTES : text.substr(start, at - start);
    if (clipped.size() + bytes.size() > limit) {
      break;
    }
    clipped += bytes;
  }
  return clipped;
}

void report_update_failure_status(SharedUpdateStatus& slot, const base::Error& error) {
  set_agent_update_status(
      slot, {UpdateStatus::Failed{printable_clip(error.chain_text(), UPDATE_FAILURE_TEXT_LIMIT)}});
}

proto::AuditEvent update_audit_event(proto::Outcome outcome) {
  return {proto::AuditEvent::Exec{{"quorvel", "update"}, std::nullopt, std::move(outcome)}};
}

} // namespace quorvel::agent
