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

proto::AuditEvent with_refusal_count(proto::AuditEvent event, std::uint64_t count) {
  if (std::string* text = refusal_text(event)) {
    *text += fmt::format(fmt::runtime(REFUSALS_COUNTED), count);
  }
  return event;
}

RefusalWindows::Verdict RefusalWindows::note(const std::optional<proto::EndpointId>& peer,
                                             const proto::AuditEvent& event,
                                             base::Clock::time_point now) {
  const Key key{peer, event.value.index()};
  auto found = windows_.find(key);
  if (found == windows_.end() ||
      (found->second.counted == 0 && now >= found->second.started_at + REFUSAL_WINDOW)) {
    if (found == windows_.end() && windows_.size() >= REFUSAL_GROUPS) {
      return Verdict{true, std::nullopt};
    }
    windows_[key] = Window{now, 0, std::nullopt};
    return Verdict{true, std::nullopt};
  }
  Window& window = found->second;
  window.latest = event;
  if (++window.counted == 1) {
    return Verdict{false, window.started_at + REFUSAL_WINDOW};
  }
  return Verdict{false, std::nullopt};
}

std::vector<std::pair<std::optional<proto::EndpointId>, proto::AuditEvent>>
RefusalWindows::take_due(base::Clock::time_point now) {
  std::vector<std::pair<std::optional<proto::EndpointId>, proto::AuditEvent>> due;
  for (auto window = windows_.begin(); window != windows_.end();) {
    const base::Clock::time_point ends = window->second.started_at + REFUSAL_WINDOW;
    if (now < ends) {
      ++window;
      continue;
    }
    if (window->second.counted == 0) {
      window = windows_.erase(window);
      continue;
    }
    due.emplace_back(window->first.first,
                     with_refusal_count(std::move(*window->second.latest), window->second.counted));
    window->second = Window{ends, 0, std::nullopt};
    ++window;
  }
  return due;
}

} // namespace quorvel::agent
