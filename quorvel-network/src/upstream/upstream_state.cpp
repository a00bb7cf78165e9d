#include "quorvel/network/upstream/upstream_state.h"

#include <algorithm>

namespace quorvel::network {

void UpstreamState::order_by_failure_marks(std::vector<proto::DnsServer>& servers) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(marks_mu_);
  std::erase_if(failure_marks_, [&](const auto& mark) {
    // A clock that reads earlier than the mark counts as no time passed.
    return now > mark.second && now - mark.second >= FAILURE_MARK_LIFETIME;
  });
  auto marked = [&](const proto::DnsServer& server) {
    return std::ranges::any_of(failure_marks_,
                               [&](const auto& mark) { return mark.first == server; });
  };
  std::ranges::stable_partition(servers, [&](const auto& server) { return !marked(server); });
}

void UpstreamState::mark_failed(const proto::DnsServer& server,
                                base::Clock::time_point /*question_started*/) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(marks_mu_);
  auto mark =
      std::ranges::find(failure_marks_, server, &decltype(failure_marks_)::value_type::first);
  if (mark == failure_marks_.end()) {
    failure_marks_.emplace_back(server, now);
  } else {
    mark->second = now;
  }
}

void UpstreamState::remove_failure_mark(const proto::DnsServer& server) {
  std::lock_guard lock(marks_mu_);
  std::erase_if(failure_marks_, [&](const auto& mark) { return mark.first == server; });
}

bool UpstreamState::has_failure_mark(const proto::DnsServer& server) const {
  std::lock_guard lock(marks_mu_);
  return std::ranges::any_of(failure_marks_,
                             [&](const auto& mark) { return mark.first == server; });
}

void UpstreamState::clear_caches() {
  std::lock_guard lock(marks_mu_);
  failure_marks_.clear();
}

std::shared_ptr<UpstreamState> new_upstream_state(std::shared_ptr<const mesh::UpstreamTls> tls,
                                                  base::Clock& clock) {
  return std::make_shared<UpstreamState>(std::move(tls), clock);
}

} // namespace quorvel::network
