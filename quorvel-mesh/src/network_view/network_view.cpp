/*
 * Puts fleet snapshots under the local rules before they are passed on, and keeps the latest raw
 * one for later readers. A reader gets a shared pointer to an immutable snapshot, which stays
 * valid after a newer one has replaced it.
 */
#include "quorvel/mesh/network_view/network_view.h"

#include "quorvel/mesh/halves/halves_queue.h"
#include "quorvel/mesh/network_view/device_list.h"

#include "quorvel/base/clock.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {

using Fleet = proto::ControlWatchEvent::Fleet;

NetworkViewState::NetworkViewState(std::shared_ptr<RulesKeeper> keeper, proto::EndpointId own,
                                   std::shared_ptr<HalvesRegistry> halves)
    : keeper_(std::move(keeper)), own_(own), halves_(std::move(halves)) {}

std::shared_ptr<const Fleet> NetworkViewState::latest_snapshot() const {
  std::lock_guard lock(mu_);
  return latest_;
}

void NetworkViewState::keep_snapshot(Fleet raw) {
  // Allocated before the lock is taken, so that `mu_` is not held meanwhile.
  auto kept = std::make_shared<const Fleet>(std::move(raw));
  std::lock_guard lock(mu_);
  latest_ = std::move(kept);
}

Fleet merge_snapshot(const NetworkViewState& view, const Fleet& raw) {
  // One look at the keeper for both lists, so that they agree.
  const std::shared_ptr<const KeeperState> state = view.keeper()->state();
  const std::uint64_t now = base::unix_time_ms();
  Fleet merged = raw;
  merged.devices = list_devices_for_keeper_state(*state, raw.devices, view.own(), now);
  // The own record is merged as a list of one. The result can also hold devices known only to the
  // rules, so the own one is searched for by id.
  std::vector<proto::Device> own =
      list_devices_for_keeper_state(*state, {&raw.device, 1}, view.own(), now);
  const auto found = std::find_if(own.begin(), own.end(),
                                  [&](const proto::Device& d) { return d.id == view.own(); });
  // If the reported record has another id and the rules add no own entry, the raw record stays.
  if (found != own.end()) {
    merged.device = std::move(*found);
  }
  return merged;
}

proto::ControlWatchEvent merge_device_records_with_trust(NetworkViewState& view,
                                                         proto::ControlWatchEvent event) {
  if (auto* raw = std::get_if<Fleet>(&event.value)) {
    // The merge and the reports read `raw`, so both come before it is moved into the view.
    Fleet merged = merge_snapshot(view, *raw);
    view.announced_reports().set(raw->reports);
    view.keep_snapshot(std::move(*raw));
    return proto::ControlWatchEvent{std::move(merged)};
  }
  if (const auto* report = std::get_if<proto::ControlWatchEvent::ReportNow>(&event.value)) {
    if (view.halves()) {
      report_halves_now(*view.halves(), report->other);
    }
  }
  return event;
}

} // namespace quorvel::mesh
