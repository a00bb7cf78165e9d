#pragma once
// What the views of one network session show, kept between the events of the control watch:
// the latest snapshot of the network as the control plane sent it, and the network's wish for
// connection reports, which the session's reports task watches.
//
// The session makes one `NetworkViewState` and keeps it as long as it lives. Each snapshot of
// the watch replaces the one before; the views get it merged with the signed rules
// (device_list.h), and when the rules change the kept snapshot is merged again.

#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/watch_value.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::mesh {

class NetworkViewState {
public:
  // The views of `own`'s network whose rules `keeper` keeps. `halves` holds the reporters of
  // the session's connections; none for a session that reports none.
  NetworkViewState(std::shared_ptr<RulesKeeper> keeper, proto::EndpointId own,
                   std::shared_ptr<HalvesRegistry> halves);
  NetworkViewState(const NetworkViewState&) = delete;
  NetworkViewState& operator=(const NetworkViewState&) = delete;

  const std::shared_ptr<RulesKeeper>& keeper() const { return keeper_; }
  const proto::EndpointId& own() const { return own_; }
  const std::shared_ptr<HalvesRegistry>& halves() const { return halves_; }

  // The latest snapshot as the control plane sent it, unmerged; null until the first.
  std::shared_ptr<const proto::ControlWatchEvent::Fleet> latest_snapshot() const;
  void keep_snapshot(proto::ControlWatchEvent::Fleet raw);

  // The network's wish for connection reports as the latest snapshot announced it; none until
  // a snapshot carried one it could read.
  base::WatchValue<std::optional<proto::Reports>>& announced_reports() { return reports_; }
  const base::WatchValue<std::optional<proto::Reports>>& announced_reports() const {
    return reports_;
  }

private:
  // Set once.
  const std::shared_ptr<RulesKeeper> keeper_;
  const proto::EndpointId own_;
  const std::shared_ptr<HalvesRegistry> halves_;

  base::WatchValue<std::optional<proto::Reports>> reports_;

  mutable std::mutex mu_;
  // Guarded by mu_; replaced whole.
  std::shared_ptr<const proto::ControlWatchEvent::Fleet> latest_;
};

// The event for the views. A snapshot comes back with its devices and its own-device record
// merged with the keeper's rules, after its report wish was published and the raw snapshot
// kept as the latest. A report-now event wakes the session's reporters that it names (all when
// it names none) and comes back as it is, as every other event does; only snapshots are kept.
proto::ControlWatchEvent merge_device_records_with_trust(NetworkViewState& view,
                                                         proto::ControlWatchEvent event);

// `raw` merged as above, without keeping or publishing anything: for a kept snapshot that the
// rules now describe differently.
proto::ControlWatchEvent::Fleet merge_snapshot(const NetworkViewState& view,
                                               const proto::ControlWatchEvent::Fleet& raw);

} // namespace quorvel::mesh
