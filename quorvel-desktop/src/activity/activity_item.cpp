/*
 * Converts record times to local time, orders items, and gives nameless items the names found on
 * others with the same peer.
 */
#include "quorvel/desktop/activity/activity_item.h"

#include <ctime>
#include <limits>
#include <unordered_map>
#include <utility>

namespace quorvel::desktop {
LocalTime local_time_of(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  std::tm local{};
  const auto when = static_cast<std::time_t>(seconds);
  // A time too large for time_t, or one localtime_r can't convert, falls back to the local form of
  // the epoch.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()) ||
      localtime_r(&when, &local) == nullptr) {
    const std::time_t epoch = 0;
    if (localtime_r(&epoch, &local) == nullptr) {
      return {};
    }
  }
  // tm counts years from 1900 and months from 0.
  return {.year = std::int64_t{local.tm_year} + 1900,
          .month = static_cast<unsigned>(local.tm_mon + 1),
          .day = static_cast<unsigned>(local.tm_mday),
          .hour = static_cast<unsigned>(local.tm_hour),
          .minute = static_cast<unsigned>(local.tm_min),
          .second = static_cast<unsigned>(local.tm_sec),
          .offset_seconds = local.tm_gmtoff};
}

bool newest_first(const ActivityItem& a, const ActivityItem& b) {
  const std::uint64_t a_ms = a.record().time_ms;
  const std::uint64_t b_ms = b.record().time_ms;
  if (a_ms != b_ms) {
    return a_ms > b_ms;
  }
  // Ids settle equal times, so the order doesn't depend on how the items were read.
  return a.entry.id > b.entry.id;
}

// An item whose peer is not named elsewhere in the list stays unknown.
void fill_unknown_peers(std::vector<ActivityItem>& items) {
  struct Names {
    const std::optional<std::string>* device_name;
    const std::optional<std::string>* person_key;
  };
  std::unordered_map<proto::EndpointId, Names> known;
  for (const ActivityItem& item : items) {
    if (!item.peer_unknown && item.record().peer) {
      // The last known item for a peer wins. Pointers into items work because the vector isn't
      // resized here.
      known.insert_or_assign(*item.record().peer, Names{&item.device_name, &item.person_key});
    }
  }
  if (known.empty()) {
    return;
  }
  for (ActivityItem& item : items) {
    if (!item.peer_unknown || !item.record().peer) {
      continue;
    }
    const auto found = known.find(*item.record().peer);
    if (found != known.end()) {
      // Known items are never written here, so the pointers stay valid.
      item.device_name = *found->second.device_name;
      item.person_key = *found->second.person_key;
      item.peer_unknown = false;
    }
  }
}

} // namespace quorvel::desktop
