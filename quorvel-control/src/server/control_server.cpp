#include "quorvel/control/server/control_server.h"

#include "program/control_log.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/server/watch_reports.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// Writes the device's last-seen time on the store's strand; the caller does not wait, and a
// failure is dropped: the next presence edge writes it again.
void write_last_seen_soon(const WatchPresenceParts& parts, const crypto::EndpointId& id) {
  asio::post(parts.store.strand,
             [store = parts.store.store, id, now_ms = parts.clock.unix_time_ms()] {
               (void)set_device_last_seen(*store, id, now_ms);
             });
}

} // namespace

std::uint64_t Presence::add(const crypto::EndpointId& id) {
  std::lock_guard lock(mu_);
  return counts_[id]++;
}

bool Presence::remove(const crypto::EndpointId& id) {
  std::lock_guard lock(mu_);
  auto found = counts_.find(id);
  if (found == counts_.end()) {
    return false;
  }
  if (--found->second > 0) {
    return false;
  }
  counts_.erase(found);
  return true;
}

bool Presence::is_online(const crypto::EndpointId& id) const {
  std::lock_guard lock(mu_);
  return counts_.contains(id);
}

void AddressBook::set(const crypto::EndpointId& id, proto::DeviceAddrs addrs) {
  std::lock_guard lock(mu_);
  addrs_.insert_or_assign(id, std::move(addrs));
}

std::optional<base::Clock::time_point> AddressBook::report(const crypto::EndpointId& id,
                                                           proto::DeviceAddrs addrs,
                                                           base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [at, added] = addrs_.try_emplace(id, addrs);
  if (!added) {
    if (at->second == addrs) {
      return std::nullopt;
    }
    at->second = std::move(addrs);
  }
  Announced& announced = announced_[id];
  // One handed out for later covers this change; one for now may have been made already.
  if (announced.due && *announced.due > now) {
    return std::nullopt;
  }
  const base::Clock::time_point when = std::max(now, announced.next);
  announced.next = when + ADDRS_ANNOUNCE_PERIOD;
  announced.due = when;
  return when;
}

std::optional<proto::DeviceAddrs> AddressBook::get(const crypto::EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto found = addrs_.find(id);
  if (found == addrs_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void AddressBook::erase(const crypto::EndpointId& id) {
  std::lock_guard lock(mu_);
  addrs_.erase(id);
  announced_.erase(id);
}

void ReportAsks::ask(std::optional<proto::MapDeviceKind> other) {
  {
    std::lock_guard lock(mu_);
    if (!other) {
      all_ = true;
    } else if (!all_ && std::find(targets_.begin(), targets_.end(), *other) == targets_.end()) {
      targets_.push_back(std::move(*other));
      if (targets_.size() > MAX_REPORT_TARGETS) {
        all_ = true;
      }
    }
    if (all_) {
      targets_.clear();
    }
  }
  wake_.give();
}

std::vector<std::optional<proto::MapDeviceKind>> ReportAsks::take() {
  std::lock_guard lock(mu_);
  std::vector<std::optional<proto::MapDeviceKind>> asked;
  if (all_) {
    asked.emplace_back(std::nullopt);
  } else {
    asked.assign(targets_.begin(), targets_.end());
  }
  all_ = false;
  targets_.clear();
  return asked;
}

void WatchStreams::add(const crypto::EndpointId& id, OpenWatchStream stream) {
  std::lock_guard lock(mu_);
  open_[id].push_back(std::move(stream));
}

void WatchStreams::remove(const crypto::EndpointId& id, std::uint64_t number) {
  std::lock_guard lock(mu_);
  auto found = open_.find(id);
  if (found == open_.end()) {
    return;
  }
  std::erase_if(found->second,
                [number](const OpenWatchStream& stream) { return stream.number == number; });
  if (found->second.empty()) {
    open_.erase(found);
  }
}

bool WatchStreams::try_add(const crypto::EndpointId& id, OpenWatchStream stream,
                           std::size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<OpenWatchStream>& open = open_[id];
  if (open.size() >= limit) {
    if (open.empty()) {
      open_.erase(id);
    }
    return false;
  }
  open.push_back(std::move(stream));
  return true;
}

std::vector<OpenWatchStream> WatchStreams::of(const crypto::EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto found = open_.find(id);
  if (found == open_.end()) {
    return {};
  }
  return found->second;
}

ControlServer::ControlServer(ServedStore store, base::Clock& clock)
    : parts_(std::make_shared<const Parts>(
          Parts{std::move(store), clock, std::make_shared<StoreJobState>(),
                std::make_shared<LiveNetwork>(), std::make_shared<SignInServices>(),
                std::make_shared<Limits>(), std::make_shared<SetOnce<ControlIdentity>>()})) {}

asio::awaitable<ControlServer> new_control_server(ServedStore store, base::Clock& clock) {
  // No device is served yet, so none of last run's connections to this control plane lives.
  auto settle = [shared = store.store, now_ms = clock.unix_time_ms()] {
    return mark_halves_unknown_at_start(*shared, now_ms);
  };
  base::Result<void> settled = co_await base::run_blocking(store.strand, std::move(settle));
  if (!settled) {
    control_logger().warn(MARKING_HALVES_FAILED, settled.error().chain_text());
  }
  co_return ControlServer(std::move(store), clock);
}

void announce_network_change(LiveNetwork& live, std::string network) {
  live.changes.send(std::move(network));
}

std::shared_ptr<const mesh::SigningKeys> control_signer(const SetOnce<ControlIdentity>& identity) {
  std::shared_ptr<const ControlIdentity> set = identity.get();
  return set ? set->signer : nullptr;
}

PresenceGuard mark_device_present(WatchPresenceParts parts, const crypto::EndpointId& id,
                                  std::string network, Presence LiveNetwork::* table) {
  const std::uint64_t before = ((*parts.live).*table).add(id);
  write_last_seen_soon(parts, id);
  if (before == 0) {
    announce_network_change(*parts.live, network);
  }
  return PresenceGuard(std::move(parts), id, std::move(network), table);
}

PresenceGuard::~PresenceGuard() {
  if (!parts_) {
    return;
  }
  const bool went = ((*parts_->live).*table_).remove(id_);
  write_last_seen_soon(*parts_, id_);
  if (went) {
    announce_network_change(*parts_->live, std::move(network_));
  }
}

StreamRegistration register_watch_stream(WatchPresenceParts parts, const crypto::EndpointId& id,
                                         std::string network, asio::any_io_executor executor) {
  OpenWatchStream stream{std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<ReportAsks>(std::move(executor)),
                         parts.live->streams.next_number()};
  parts.live->streams.add(id, stream);
  return StreamRegistration(std::move(parts), id, std::move(network), std::move(stream));
}

std::optional<StreamRegistration>
register_watch_stream_within_limit(WatchPresenceParts parts, const crypto::EndpointId& id,
                                   std::string network, asio::any_io_executor executor) {
  OpenWatchStream stream{std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<ReportAsks>(std::move(executor)),
                         parts.live->streams.next_number()};
  if (!parts.live->streams.try_add(id, stream, MAX_WATCH_STREAMS_EACH)) {
    return std::nullopt;
  }
  return StreamRegistration(std::move(parts), id, std::move(network), std::move(stream));
}

StreamRegistration::~StreamRegistration() {
  if (parts_) {
    release_watch_stream(parts_->live->streams, parts_->store, parts_->clock, id_, stream_.number);
  }
}

} // namespace quorvel::control
