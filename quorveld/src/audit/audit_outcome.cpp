#include "quorvel/agent/audit/audit_outcome.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::agent {
namespace {

proto::Outcome ok(std::string text = {}) {
  return {proto::Outcome::Ok{std::move(text)}};
}

} // namespace

proto::Outcome audit_outcome_of_answer(const proto::AgentReply& answer) {
  using proto::AgentReply;
  if (const auto* exec = std::get_if<AgentReply::Exec>(&answer.value)) {
    if (exec->timed_out) {
      return {proto::Outcome::Failed{fmt::format("timed out after {} ms", exec->duration_ms)}};
    }
    if (exec->exit_code) {
      return ok(fmt::format("exit {}", *exec->exit_code));
    }
    return ok("killed by a signal");
  }
  if (const auto* list = std::get_if<AgentReply::List>(&answer.value)) {
    return ok(fmt::format("{} entries", list->entries.size()));
  }
  if (const auto* error = std::get_if<AgentReply::Error>(&answer.value)) {
    if (error->code == proto::AgentErrorCode::Forbidden) {
      return {proto::Outcome::Failed{error->message}};
    }
    return {proto::Outcome::Refused{error->message}};
  }
  if (const auto* cleared = std::get_if<AgentReply::LogsCleared>(&answer.value)) {
    if (cleared->failed.empty()) {
      return ok(fmt::format("{} logs emptied", cleared->cleared.size()));
    }
    return {proto::Outcome::Failed{fmt::format("{} logs emptied; not {}", cleared->cleared.size(),
                                               fmt::join(cleared->failed, "; "))}};
  }
  return ok();
}

} // namespace quorvel::agent
