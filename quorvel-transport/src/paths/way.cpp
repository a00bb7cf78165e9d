#include "paths/way.h"

#include <algorithm>
#include <cassert>

namespace quorvel::transport::detail {
namespace {

// A way better by less than this share of the current one's round trip is not worth a move:
// round trips jitter, and a connection that flips between two equal ways gains nothing.
constexpr int SWITCH_GAIN_PERCENT = 10;

} // namespace

WaySelector WaySelector::dialling(std::vector<Way> candidates) {
  assert(!candidates.empty() && "a dialling connection needs a way");
  WaySelector selector;
  for (const Way& way : candidates) {
    if (selector.ways_.size() < MAX_WAYS && !selector.find(way)) {
      selector.ways_.push_back(WayInfo{.way = way, .origin = WayOrigin::Dialled});
      selector.dial_ways_.push_back(way);
    }
  }
  return selector;
}

WaySelector WaySelector::answering(Way first) {
  WaySelector selector;
  selector.ways_.push_back(WayInfo{.way = first, .origin = WayOrigin::FirstPacket});
  selector.selected_ = first;
  return selector;
}

std::span<const Way> WaySelector::send_ways() const {
  if (selected_) {
    return {&*selected_, 1};
  }
  return dial_ways_;
}

std::vector<Way> WaySelector::candidates() const {
  std::vector<Way> out;
  for (const WayInfo& info : ways_) {
    out.push_back(info.way);
  }
  return out;
}

WayInfo* WaySelector::find(const Way& way) {
  auto found = std::ranges::find(ways_, way, &WayInfo::way);
  return found == ways_.end() ? nullptr : &*found;
}

void WaySelector::on_authenticated(const Way& way) {
  if (selected_) {
    return;
  }
  if (std::ranges::find(dial_ways_, way) != dial_ways_.end()) {
    selected_ = way;
  }
}

void WaySelector::start_probing(base::Clock::time_point now) {
  probing_ = true;
  for (WayInfo& info : ways_) {
    info.next_ping = now;
  }
}

bool WaySelector::add(const Way& way, WayOrigin origin, base::Clock::time_point now) {
  if (find(way) != nullptr) {
    return false;
  }
  if (ways_.size() >= MAX_WAYS) {
    // Room is made only by a way that has gone quiet and is not in use.
    auto quiet = std::ranges::find_if(ways_, [&](const WayInfo& info) {
      return info.misses >= MISSES_BEFORE_QUIET && info.way != selected_;
    });
    if (quiet == ways_.end()) {
      return false;
    }
    ways_.erase(quiet);
  }
  ways_.push_back(WayInfo{.way = way, .origin = origin, .next_ping = now});
  return true;
}

std::vector<Way> WaySelector::due_pings(base::Clock::time_point now) const {
  std::vector<Way> due;
  if (!is_probing()) {
    return due;
  }
  for (const WayInfo& info : ways_) {
    if (info.next_ping <= now) {
      due.push_back(info.way);
    }
  }
  return due;
}

void WaySelector::probe_again(base::Clock::time_point now) {
  for (WayInfo& info : ways_) {
    info.next_ping = now;
    info.misses = 0;
    // Our addresses changed: the peer's router has seen none of our packets from the new ones.
    info.peer_spoke = false;
  }
}

bool WaySelector::direct_way_holds(base::Clock::time_point now) const {
  if (!selected_ || selected_->sender->kind() != PathKind::Direct) {
    return false;
  }
  auto current = std::ranges::find(ways_, *selected_, &WayInfo::way);
  return current != ways_.end() && current->misses == 0 && current->is_answering(now);
}

std::chrono::seconds WaySelector::ping_pace(const WayInfo& info,
                                            base::Clock::time_point now) const {
  if (info.misses >= MISSES_BEFORE_QUIET) {
    return QUIET_PING_EVERY;
  }
  if (info.way.sender->kind() == PathKind::Relay && direct_way_holds(now)) {
    return SPARE_RELAY_PING_EVERY;
  }
  return PING_EVERY;
}

void WaySelector::on_ping_sent(const Way& way, const ProbeTx& tx, base::Clock::time_point now) {
  WayInfo* info = find(way);
  if (info == nullptr) {
    return;
  }
  info->overtaken.reset();
  if (info->pending && now - info->pending_since < PING_EVERY) {
    // A ping back before the pending ping's time was up: that one may still be answered.
    info->overtaken = info->pending;
    info->overtaken_since = info->pending_since;
  } else if (info->pending) {
    ++info->misses; // the ping before this one got no answer in time
    if (selected_ == way) {
      // The way back is needed soon: a spare relay is pinged now rather than at its pace.
      for (WayInfo& other : ways_) {
        if (other.way.sender->kind() == PathKind::Relay && other.misses < MISSES_BEFORE_QUIET) {
          other.next_ping = std::min(other.next_ping, now);
        }
      }
    }
  }
  info->pending = tx;
  info->pending_since = now;
  info->pending_after_peer_spoke = info->peer_spoke;
  ++info->pings_sent;
  info->next_ping = now + ping_pace(*info, now);
}

bool WaySelector::ping_back(const Way& way, base::Clock::time_point now) {
  WayInfo* info = find(way);
  if (info == nullptr) {
    return false;
  }
  const bool let_in_ping_pending = info->pending && info->pending_after_peer_spoke;
  info->peer_spoke = true;
  if (!is_probing() || info->is_answering(now) || let_in_ping_pending ||
      (info->pinged_back && now - *info->pinged_back < PING_EVERY)) {
    return false;
  }
  info->pinged_back = now;
  info->next_ping = now;
  return true;
}

bool WaySelector::on_pong(const Way& way, const ProbeTx& tx, base::Clock::time_point now) {
  WayInfo* info = find(way);
  if (info == nullptr) {
    return false;
  }
  const bool answers_latest = info->pending && *info->pending == tx;
  const bool answers_overtaken = !answers_latest && info->overtaken && *info->overtaken == tx;
  if (!answers_latest && !answers_overtaken) {
    return false;
  }
  info->last_pong = now;
  info->misses = 0;
  ++info->pongs_received;
  if (answers_overtaken) {
    // The ping back that overtook this ping stays pending and is paced as it was.
    info->overtaken.reset();
    info->add_rtt(now - info->overtaken_since);
    return true;
  }
  info->pending.reset();
  info->add_rtt(now - info->pending_since);
  // A way that came back is pinged at the usual pace again.
  info->next_ping = std::min(info->next_ping, info->pending_since + ping_pace(*info, now));
  return true;
}

const WayInfo* WaySelector::best(base::Clock::time_point now) const {
  const WayInfo* best = nullptr;
  for (const WayInfo& info : ways_) {
    if (info.is_answering(now) && (best == nullptr || info.compared_rtt() < best->compared_rtt())) {
      best = &info;
    }
  }
  return best;
}

bool WaySelector::update(base::Clock::time_point now) {
  if (!is_probing() || !selected_) {
    return false;
  }
  const WayInfo* candidate = best(now);
  if (candidate == nullptr || candidate->way == *selected_) {
    return false;
  }
  const WayInfo* current = find(*selected_);
  if (current != nullptr && current->is_answering(now) &&
      candidate->compared_rtt() * 100 >= current->compared_rtt() * (100 - SWITCH_GAIN_PERCENT)) {
    return false;
  }
  selected_ = candidate->way;
  return true;
}

std::optional<base::Clock::time_point>
WaySelector::next_deadline(base::Clock::time_point now) const {
  if (!is_probing()) {
    return std::nullopt;
  }
  std::optional<base::Clock::time_point> next;
  auto consider = [&](base::Clock::time_point at) {
    if (!next || at < *next) {
      next = at;
    }
  };
  for (const WayInfo& info : ways_) {
    consider(info.next_ping);
    // The moment a way stops counting as answering may change the choice.
    if (info.last_pong && *info.last_pong + ANSWERING_FOR > now) {
      consider(*info.last_pong + ANSWERING_FOR);
    }
  }
  return next;
}

void WaySelector::count_sent(const Way& way, std::size_t bytes) {
  if (WayInfo* info = find(way)) {
    info->tx_bytes += bytes;
    ++info->tx_packets;
  }
}

void WaySelector::count_received(const Way& way, std::size_t bytes) {
  if (WayInfo* info = find(way)) {
    info->rx_bytes += bytes;
    ++info->rx_packets;
    info->peer_spoke = true;
  }
}

} // namespace quorvel::transport::detail
