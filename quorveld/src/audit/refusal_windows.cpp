/*
 * Groups audit events by peer and event type and, once a group's window has ended, hands back its
 * latest event with the count written into its text. note files an event under its key; take_due
 * collects the ended windows and passes each latest event through with_refusal_count. refusal_text
 * and is_refusal use the same test, a Denied event or a Refused outcome, and must change together.
 */
#include "quorvel/agent/audit/refusal_windows.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

namespace quorvel::agent {
namespace {

// The text a count follows: the reason of a refused outcome, or the denied request.
std::string* refusal_text(proto::AuditEvent& event) {
  return std::visit(
      [](auto& one) -> std::string* {
        using Event = std::decay_t<decltype(one)>;
        if constexpr (std::is_same_v<Event, proto::AuditEvent::Denied>) {
          return &one.request;
        } else if constexpr (requires { one.outcome; }) {
          if (auto* refused = std::get_if<proto::Outcome::Refused>(&one.outcome.value)) {
            return &refused->reason;
          }
          return nullptr;
        } else {
          // Event types without an outcome member fail the requires test and land here.
          return nullptr;
        }
      },
      event.value);
}

} // namespace

bool is_refusal(const proto::AuditEvent& event) {
  return std::visit(
      [](const auto& one) {
        using Event = std::decay_t<decltype(one)>;
        if constexpr (std::is_same_v<Event, proto::AuditEvent::Denied>) {
          return true;
        } else if constexpr (requires { one.outcome; }) {
          return std::holds_alternative<proto::Outcome::Refused>(one.outcome.value);
        } else {
          return false;
        }
      },
      event.value);
}

// An event with no refusal text comes back unchanged.
proto::AuditEvent with_refusal_count(proto::AuditEvent event, std::uint64_t count) {
  if (std::string* text = refusal_text(event)) {
    *text = base::counted_refusal_text(*text, count);
  }
  return event;
}

RefusalWindows::Verdict RefusalWindows::note(const std::optional<proto::EndpointId>& peer,
                                             const proto::AuditEvent& event,
                                             base::Clock::time_point now) {
  // The key holds the variant's index, not the text: two Denied events of one peer share a window
  // even if their requests differ.
  return windows_.note(Key{peer, event.value.index()}, event, now);
}

std::vector<std::pair<std::optional<proto::EndpointId>, proto::AuditEvent>>
RefusalWindows::take_due(base::Clock::time_point now) {
  std::vector<std::pair<std::optional<proto::EndpointId>, proto::AuditEvent>> due;
  for (auto& ended : windows_.take_due(now)) {
    due.emplace_back(ended.key.first, with_refusal_count(std::move(ended.latest), ended.count));
  }
  return due;
}

} // namespace quorvel::agent
