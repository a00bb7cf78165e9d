#pragma once
// Changes of the running control plane that its activity log records.
//
// A change runs as one job on the store's strand: the change, the records it notes and their
// commit in one transaction (`recorded_change`, activity.h), then, in the same job, the
// announcement of each network a record was noted for. The job runs to its end once it has
// started, whatever happens to the task that asked for it: a dropped connection or a stop takes
// effect at that task's next wait, after the commit and the announcement. A change that fails
// leaves neither the change nor a record, and announces nothing.

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/store/served_store.h"
#include "quorvel/control/store/store.h"

#include "quorvel/proto/device.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::control {

namespace detail {
// Each network of `noted` once, in the order of its first record.
inline void announce_recorded_networks(LiveNetwork& live, const ControlActivities& noted) {
  std::vector<std::string> announced;
  for (const ControlActivity& activity : noted) {
    if (std::ranges::find(announced, activity.network) == announced.end()) {
      announced.push_back(activity.network);
      announce_network_change(live, activity.network);
    }
  }
}

// The job of both forms below; `live` null announces nothing.
template <class Change>
auto run_recorded_job(const ServedStore& store, base::Clock& clock,
                      const SetOnce<ControlIdentity>& identity, std::shared_ptr<LiveNetwork> live,
                      Change change)
    -> boost::asio::awaitable<std::invoke_result_t<Change&, Store&, ControlActivities&>> {
  auto job = [shared = store.store, signer = control_signer(identity),
              now_ms = clock.unix_time_ms(), live = std::move(live),
              change = std::move(change)]() mutable {
    ControlActivities noted;
    auto changed = recorded_change(*shared, now_ms, signer.get(), noted,
                                   [&] { return change(*shared, noted); });
    if (changed && live) {
      announce_recorded_networks(*live, noted);
    }
    return changed;
  };
  return base::run_blocking(store.strand, std::move(job));
}
} // namespace detail

// The change of most requests as the forms below take it: `change(Store&)` returns a
// `base::Result` of a value, and when it succeeds `words(value)` (`words()` for no value) is
// its record in `network`, naming `acting`; `words` may give `std::optional<std::string>`, none
// for no record.
template <class Change, class Words>
auto with_one_record(std::string network, std::optional<proto::Device> acting, Change change,
                     Words words) {
  return [network = std::move(network), acting = std::move(acting), change = std::move(change),
          words = std::move(words)](Store& store, ControlActivities& noted) mutable {
    auto changed = change(store);
    if (!changed) {
      return changed;
    }
    auto text = [&] {
      if constexpr (std::is_void_v<typename decltype(changed)::value_type>) {
        return words();
      } else {
        return words(*changed);
      }
    }();
    if constexpr (std::is_convertible_v<decltype(text), std::string>) {
      noted.push_back({network, acting, std::string(std::move(text))});
    } else if (text) {
      noted.push_back({network, acting, std::move(*text)});
    }
    return changed;
  };
}

// Runs `change(Store&, ControlActivities& noted)`, which returns a `base::Result` and adds the
// records of what it did to `noted`, as above: records at `clock`'s time, signed with the key
// of `identity` once the node is bound. Gives what `change` returned, or the failure of a
// record's write (as `append_control_activity_tx`), and then nothing of the change is stored.
template <class Change>
auto commit_recorded(const ServedStore& store, base::Clock& clock,
                     const SetOnce<ControlIdentity>& identity, Change change) {
  return detail::run_recorded_job(store, clock, identity, nullptr, std::move(change));
}

// The same, and once committed announces on `live` each network that a record was noted for.
template <class Change>
auto commit_recorded_and_announce(const ServedStore& store, base::Clock& clock,
                                  const SetOnce<ControlIdentity>& identity,
                                  std::shared_ptr<LiveNetwork> live, Change change) {
  return detail::run_recorded_job(store, clock, identity, std::move(live), std::move(change));
}

// The same on a store at hand, as the control plane's commands open theirs: `change` and the
// records it notes, signed with `signer` (the control plane's own keys, so that the check of the
// whole log finds them as it finds the running control plane's) and at `now_ms`, in one
// transaction on the calling thread.
template <class Change>
auto commit_recorded_here(Store& store, std::uint64_t now_ms, const mesh::SigningKeys& signer,
                          Change change) {
  ControlActivities noted;
  return recorded_change(store, now_ms, &signer, noted, [&] { return change(store, noted); });
}

} // namespace quorvel::control
