/*
 * Holds the halves that wait to be reported, one per connection, and hands them to the links that
 * ask. Reporters go through queue_half, which stores the half under pending_mu_ and then gives the
 * pending signal; next_half takes the best entry, or sleeps until the signal or the next due time.
 * PendingHalves limits the sends per window and spaces out routine reports about the same other
 * end. Links are kept under links_mu_, which is taken before pending_mu_ where both are needed.
 */
#include "quorvel/mesh/halves/halves_queue.h"

#include "quorvel/mesh/halves/connection_halves.h"

#include "halves/pending_signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <tuple>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

bool is_closed(const PendingHalf& entry) {
  return entry.half.state == proto::HalfState::Closed;
}

// Evicted first: open before closed, not asked for before asked for, refreshes before the
// rest, then the oldest.
auto eviction_rank(const PendingHalf& entry) {
  return std::make_tuple(is_closed(entry), entry.now, !entry.refresh, entry.sequence);
}

// Handed out first: asked for, then the oldest.
auto hand_out_rank(const PendingHalf& entry) {
  return std::make_tuple(!entry.now, entry.sequence);
}

} // namespace

// Kinds that carry no device id get an empty one, so two of the same kind compare as the same end.
OtherEnd other_end_of(const proto::MapDeviceKind& other) {
  if (const auto* device = std::get_if<proto::MapDeviceKind::Device>(&other.value)) {
    return {other.value.index(), device->id};
  }
  return {other.value.index(), crypto::EndpointId()};
}

void PendingHalves::queue(proto::Half half, ReportKind kind, bool short_lived) {
  const OtherEnd end = other_end_of(half.other);
  // A short-lived connection's closing report stands for the earlier ones to the same end.
  std::erase_if(pending_, [&](const auto& item) {
    const auto& [id, entry] = item;
    return entry.short_lived && id != half.connection && other_end_of(entry.half.other) == end;
  });
  const bool closed = half.state == proto::HalfState::Closed;
  // Closed halves are neither routine nor refresh: the same-end hold does not delay them, and
  // eviction takes them last.
  PendingHalf entry{
      .half = std::move(half),
      .short_lived = short_lived,
      .routine = kind == ReportKind::Routine && !closed,
      .refresh = kind == ReportKind::Refresh && !closed,
      .now = kind == ReportKind::Now,
  };
  // A newer half replaces the waiting one but keeps its sequence, so frequent updates do not push
  // a connection back in line. Routine and refresh survive only if both reports had them, while a
  // single request for now sticks.
  if (auto old = pending_.find(entry.half.connection); old != pending_.end()) {
    entry.sequence = old->second.sequence;
    entry.routine = entry.routine && old->second.routine;
    entry.refresh = entry.refresh && old->second.refresh;
    entry.now = entry.now || old->second.now;
    old->second = std::move(entry);
  } else {
    entry.sequence = ++sequence_;
    // Copied before the entry is moved from, so the key does not depend on a moved value.
    const proto::ConnectionId id = entry.half.connection;
    pending_.emplace(id, std::move(entry));
  }
  // A limit of 0 works as 1. The half just queued can itself be the victim, for instance an open
  // one when all the others are closed.
  while (pending_.size() > std::max<std::size_t>(settings_.max_pending, 1)) {
    auto victim = std::ranges::min_element(
        pending_, {}, [](const auto& item) { return eviction_rank(item.second); });
    pending_.erase(victim);
  }
}

// Send times are appended in order, so the oldest is at the front and the loop can stop at the
// first one still inside the window. Whatever stays in last_routine_sent_ is still on hold, which
// lets take_next test with contains alone.
void PendingHalves::forget_old(time_point now) {
  while (!sent_times_.empty() && now - sent_times_.front() >= settings_.send_window) {
    sent_times_.pop_front();
  }
  std::erase_if(last_routine_sent_,
                [&](const auto& item) { return now - item.second >= settings_.same_end_hold; });
}

std::optional<proto::Half> PendingHalves::take_next(time_point now) {
  forget_old(now);
  if (sent_times_.size() >= settings_.max_sends_per_window) {
    return std::nullopt;
  }
  // Routine entries whose other end is on hold are passed over, not dropped; they stay queued for
  // a later call.
  auto best = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const PendingHalf& entry = it->second;
    if (entry.routine && last_routine_sent_.contains(other_end_of(entry.half.other))) {
      continue;
    }
    if (best == pending_.end() || hand_out_rank(entry) < hand_out_rank(best->second)) {
      best = it;
    }
  }
  if (best == pending_.end()) {
    return std::nullopt;
  }
  PendingHalf taken = std::move(best->second);
  pending_.erase(best);
  // Only routine reports start a hold, but every half handed out counts against the window.
  if (taken.routine) {
    last_routine_sent_[other_end_of(taken.half.other)] = now;
  }
  sent_times_.push_back(now);
  return std::move(taken.half);
}

// Tells when take_next is worth calling again. With a routine entry held until 130 s and nothing
// else waiting, the answer is 130 s; one entry without a hold makes it now. A full window moves it
// later still, to when its oldest send drops out.
std::optional<PendingHalves::time_point> PendingHalves::next_due(time_point now) const {
  if (pending_.empty()) {
    return std::nullopt;
  }
  time_point due = time_point::max();
  for (const auto& [id, entry] : pending_) {
    time_point at = now;
    if (entry.routine) {
      if (auto held = last_routine_sent_.find(other_end_of(entry.half.other));
          held != last_routine_sent_.end()) {
        at = held->second + settings_.same_end_hold;
      }
    }
    due = std::min(due, at);
  }
  if (sent_times_.size() >= settings_.max_sends_per_window) {
    due = std::max(due, sent_times_.front() + settings_.send_window);
  }
  // A hold or window that has already run out gives a time in the past, which is raised to now.
  return std::max(due, now);
}

void queue_half(HalvesRegistry& registry, proto::Half half, ReportKind kind, bool short_lived) {
  {
    // The switch is read under the pending lock, so a half cannot slip in after the queue
    // was emptied for reporting turning off.
    std::lock_guard lock(registry.pending_mu_);
    if (!registry.reporting()) {
      return;
    }
    registry.pending_.queue(std::move(half), kind, short_lived);
  }
  // Given after the lock is released, since the woken task takes the same lock at once.
  registry.pending_signal_->give();
}

HalvesLink open_halves_link(const std::shared_ptr<HalvesRegistry>& registry) {
  std::lock_guard lock(registry->links_mu_);
  const std::uint64_t id = ++registry->next_link_;
  if (registry->links_.empty()) {
    // What waited for no link at all is stale by now.
    std::lock_guard pending_lock(registry->pending_mu_);
    registry->pending_.clear();
  }
  // A new link wants no reports until set_link_reports says otherwise.
  registry->links_.emplace(id, false);
  return HalvesLink{registry, id};
}

// A link that is already gone is not added again, though the watchers are notified all the same.
void set_link_reports(const HalvesLink& link, bool wants_reports) {
  HalvesRegistry& registry = *link.registry;
  std::lock_guard lock(registry.links_mu_);
  if (auto found = registry.links_.find(link.id); found != registry.links_.end()) {
    found->second = wants_reports;
  }
  registry.notify_halves_watchers_locked();
}

// Removes the link's entry, not a half. Calling it again for the same link erases nothing.
void forget_connection_half(const HalvesLink& link) {
  HalvesRegistry& registry = *link.registry;
  std::lock_guard lock(registry.links_mu_);
  registry.links_.erase(link.id);
  registry.notify_halves_watchers_locked();
}

// The link is taken by value, so it stays alive in the coroutine for as long as the references
// into its registry are used. The lock is released before each wait, as a mutex must not be held
// across a suspension.
asio::awaitable<base::Result<proto::Half>> next_half(HalvesLink link) {
  using namespace asio::experimental::awaitable_operators;
  HalvesRegistry& registry = *link.registry;
  base::Clock& clock = *registry.runtime_.clock;
  for (;;) {
    std::optional<base::Clock::time_point> due;
    {
      std::lock_guard lock(registry.pending_mu_);
      const base::Clock::time_point now = clock.now();
      if (std::optional<proto::Half> half = registry.pending_.take_next(now)) {
        co_return std::move(*half);
      }
      due = registry.pending_.next_due(now);
    }
    // A half queued since the look above has left its wake-up in the signal.
    if (due) {
      // Index 0 is the signal and index 1 the clock; whichever ends first cancels the other.
      // Either wake-up only leads to another look, because another task may have taken the half
      // meanwhile.
      auto woken = co_await (registry.pending_signal_->wait() || clock.wait_until(*due));
      const bool cancelled = woken.index() == 0 ? !std::get<0>(woken) : !std::get<1>(woken);
      if (cancelled) {
        co_return base::Error("waiting for a half was cancelled", base::ErrorKind::Cancelled);
      }
    } else if (auto woken = co_await registry.pending_signal_->wait(); !woken) {
      co_return base::Error("waiting for a half was cancelled", base::ErrorKind::Cancelled);
    }
  }
}

// Queues nothing itself: it gives the report_now of the matching connections, or of all of them
// when no other end is named.
void report_halves_now(HalvesRegistry& registry, const std::optional<proto::MapDeviceKind>& other) {
  std::lock_guard lock(registry.connections_mu_);
  for (const auto& [id, entry] : registry.connections_) {
    if (!other || other_end_of(entry.other) == other_end_of(*other)) {
      entry.report_now->give();
    }
  }
}

} // namespace quorvel::mesh
