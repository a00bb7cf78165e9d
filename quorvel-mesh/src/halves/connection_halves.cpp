#include "quorvel/mesh/halves/connection_halves.h"

#include "quorvel/mesh/halves/half_change.h"
#include "quorvel/mesh/halves/path_samples.h"

#include "halves/pending_signal.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A timer this far away is, in effect, disarmed.
constexpr base::Clock::duration DISARMED = std::chrono::hours(24 * 365);

// Ids for connections whose key export failed; they pair with nothing.
proto::ConnectionId next_unshared_id() {
  static std::atomic<proto::ConnectionId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The selected path as reports compare it: its address text and local address.
struct SelectedPath {
  std::string address_text;
  std::optional<base::IpAddress> local_address;
  friend bool operator==(const SelectedPath&, const SelectedPath&) = default;
};

std::optional<SelectedPath> selected_path_of(const std::vector<PathSample>& samples) {
  if (const PathSample* selected = selected_sample(samples)) {
    return SelectedPath{selected->address_text, selected->local_address};
  }
  return std::nullopt;
}

// The refresh comes `refresh_after` after a report, less a random part of the jitter.
base::Clock::duration refresh_delay(const HalvesSettings& settings) {
  std::random_device source;
  std::uniform_int_distribution<std::int64_t> jitter(0, settings.refresh_jitter.count());
  return std::max<base::Clock::duration>(
      settings.refresh_after - std::chrono::milliseconds(jitter(source)), 0ms);
}

// What a failed build reports: nothing known but the connection and its other end.
proto::Half empty_half(proto::ConnectionId id, const proto::MapDeviceKind& other) {
  proto::Half half;
  half.connection = id;
  half.other = other;
  half.way = proto::Way{proto::Way::None{}};
  return half;
}

asio::awaitable<proto::Half> build_or_empty(const HalvesRegistry& registry,
                                            const transport::Connection& connection,
                                            proto::ConnectionId id, proto::MapDeviceKind other,
                                            std::optional<InternetRoute> route) {
  std::optional<proto::Half> built;
  try {
    built = co_await build_half(registry, connection, id, other, std::move(route));
  } catch (const std::exception&) {
    // The blocking listing failed or was stopped; the watch goes on with what it knows.
    built = empty_half(id, other);
  }
  co_return std::move(*built);
}

// Wakes a watch task once its connection has ended. A wait of its own, never cancelled: a
// close wait raced and cancelled on every turn of the watch could miss a cancellation given
// before the wait reached the connection's strand.
asio::awaitable<base::Result<void>> tell_close(transport::WeakConnection connection,
                                               std::shared_ptr<base::Notice> changed) {
  (void)co_await connection.closed();
  changed->give();
  co_return base::ok();
}

asio::any_io_executor blocking_of(const NodeRuntime& runtime) {
  // A runtime without a blocking pool runs the short adapter listing on its executor.
  return runtime.blocking ? runtime.blocking : runtime.executor;
}

} // namespace

std::shared_ptr<HalvesRegistry> HalvesRegistry::create(HalvesRuntime runtime,
                                                       HalvesSettings settings) {
  return std::make_shared<HalvesRegistry>(Passkey(), std::move(runtime), settings);
}

HalvesRegistry::HalvesRegistry(Passkey, HalvesRuntime runtime, HalvesSettings settings)
    : runtime_(std::move(runtime)), settings_(settings), pending_(settings_),
      pending_signal_(std::make_unique<detail::PendingSignal>(runtime_.executor)) {}

HalvesRegistry::~HalvesRegistry() {
  if (route_watch_) {
    route_watch_->stop();
  }
}

bool HalvesRegistry::is_watched(proto::ConnectionId connection) const {
  std::lock_guard lock(connections_mu_);
  return connections_.contains(connection);
}

std::size_t HalvesRegistry::watched_count() const {
  std::lock_guard lock(connections_mu_);
  return connections_.size();
}

bool HalvesRegistry::reporting() const {
  std::lock_guard lock(watched_mu_);
  return reporting_;
}

std::optional<InternetRoute> HalvesRegistry::internet_route() const {
  std::lock_guard lock(watched_mu_);
  return internet_route_;
}

std::vector<PendingHalf> HalvesRegistry::pending_halves() const {
  std::lock_guard lock(pending_mu_);
  std::vector<PendingHalf> out;
  for (const auto& [id, entry] : pending_.pending()) {
    out.push_back(entry);
  }
  return out;
}

void HalvesRegistry::wake_watchers_locked() {
  for (const auto& [id, entry] : connections_) {
    entry.changed->give();
  }
}

void HalvesRegistry::wake_watchers() {
  std::lock_guard lock(connections_mu_);
  wake_watchers_locked();
}

HalvesRegistry::Seen HalvesRegistry::seen() const {
  std::lock_guard lock(watched_mu_);
  return Seen{reporting_changes_, route_changes_};
}

bool HalvesRegistry::store_internet_route(std::optional<InternetRoute> route) {
  std::lock_guard lock(watched_mu_);
  if (route == internet_route_) {
    return false;
  }
  internet_route_ = std::move(route);
  ++route_changes_;
  return true;
}

void HalvesRegistry::notify_halves_watchers_locked() {
  const bool on = std::ranges::any_of(links_, [](const auto& link) { return link.second; });
  {
    std::lock_guard lock(watched_mu_);
    if (on == reporting_) {
      return;
    }
    reporting_ = on;
    ++reporting_changes_;
  }
  wake_watchers();
  if (route_watch_) {
    route_watch_->stop();
    route_watch_.reset();
  }
  if (on) {
    route_watch_ = std::make_shared<RouteWatchStop>(runtime_.executor);
    base::spawn(runtime_.executor, "internet route watch",
                run_internet_route_watch(weak_from_this(), route_watch_),
                [](const base::Result<void>&) {});
    return;
  }
  std::lock_guard lock(pending_mu_);
  pending_.clear();
}

std::vector<proto::Half> HalvesRegistry::current_halves() const {
  const std::optional<InternetRoute> route = internet_route();
  std::vector<proto::Half> halves;
  std::lock_guard lock(connections_mu_);
  halves.reserve(connections_.size());
  for (const auto& [id, entry] : connections_) {
    if (entry.ended) {
      continue;
    }
    halves.push_back(half_from_samples(entry.latest, HalfFacts{
                                                         .connection = id,
                                                         .other = entry.other,
                                                         .internet_route = route,
                                                         .traffic = entry.traffic,
                                                     }));
  }
  return halves;
}

void HalvesRegistry::store_sample(proto::ConnectionId connection,
                                  const std::shared_ptr<base::Notice>& report_now,
                                  std::vector<PathSample> latest, proto::Traffic traffic,
                                  bool ended) {
  std::lock_guard lock(connections_mu_);
  auto found = connections_.find(connection);
  if (found == connections_.end() || found->second.report_now != report_now) {
    return;
  }
  found->second.latest = std::move(latest);
  found->second.traffic = traffic;
  found->second.ended = found->second.ended || ended;
}

void HalvesRegistry::forget_entry(proto::ConnectionId connection,
                                  const std::shared_ptr<base::Notice>& report_now) {
  std::lock_guard lock(connections_mu_);
  if (auto found = connections_.find(connection);
      found != connections_.end() && found->second.report_now == report_now) {
    connections_.erase(found);
  }
}

std::shared_ptr<HalvesRegistry> get_shared_connection_map(const MeshNode& node) {
  static std::mutex mu;
  // Never destroyed: a registry's tasks and notices belong to the program's io_context, which
  // is gone by the time statics would be destroyed.
  static auto* table = new std::map<crypto::EndpointId, std::shared_ptr<HalvesRegistry>>();
  std::lock_guard lock(mu);
  std::shared_ptr<HalvesRegistry>& registry = (*table)[node.endpoint.id()];
  if (!registry) {
    registry = HalvesRegistry::create(HalvesRuntime{
        .executor = node.runtime.executor,
        .blocking = blocking_of(node.runtime),
        .clock = node.runtime.clock,
    });
  }
  return registry;
}

proto::ConnectionId connection_id_from_exported(base::ByteView exported) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < exported.size() && i < 8; ++i) {
    value |= std::uint64_t{exported[i]} << (8 * i);
  }
  return value & CONNECTION_ID_MASK;
}

proto::ConnectionId export_connection_half_id(HalvesRegistry& registry,
                                              const transport::Connection& connection,
                                              proto::MapDeviceKind other) {
  auto exported = connection.export_keying_material(CONNECTION_MAP_EXPORTER_LABEL, {}, 8);
  const proto::ConnectionId id = exported && exported->size() == 8
                                     ? connection_id_from_exported(*exported)
                                     : next_unshared_id();
  {
    std::lock_guard lock(registry.connections_mu_);
    if (registry.connections_.contains(id)) {
      return id;
    }
    registry.connections_.emplace(
        id, HalvesRegistry::Entry{
                .report_now = std::make_shared<base::Notice>(registry.runtime_.executor),
                .changed = std::make_shared<base::Notice>(registry.runtime_.executor),
                .other = other,
            });
  }
  base::spawn(
      registry.runtime_.executor, "connection half watch",
      run_half_watch(registry.shared_from_this(), id, transport::WeakConnection(connection), other),
      [](const base::Result<void>&) {});
  return id;
}

proto::ConnectionId register_device_connection_half(const MeshNode& node,
                                                    const transport::Connection& connection) {
  return export_connection_half_id(
      *get_shared_connection_map(node), connection,
      proto::MapDeviceKind{proto::MapDeviceKind::Device{connection.remote_id()}});
}

asio::awaitable<proto::Half> build_half(const HalvesRegistry& registry,
                                        const transport::Connection& connection,
                                        proto::ConnectionId id, proto::MapDeviceKind other,
                                        std::optional<InternetRoute> internet_route) {
  const bool closed = connection.close_reason().has_value();
  const transport::ConnectionStats stats = co_await connection.stats();
  auto list = registry.runtime().list_adapters;
  base::Result<std::vector<sys::Adapter>> listed =
      co_await base::run_blocking(registry.runtime().blocking, std::move(list));
  const std::vector<sys::Adapter> adapters =
      listed ? std::move(*listed) : std::vector<sys::Adapter>{};
  co_return half_from_samples(
      collect_path_samples(stats, &adapters),
      HalfFacts{
          .connection = id,
          .other = other,
          .internet_route = std::move(internet_route),
          .traffic = traffic_of(stats),
          .state = closed ? proto::HalfState::Closed : proto::HalfState::Open,
      });
}

asio::awaitable<base::Result<void>> run_half_watch(std::shared_ptr<HalvesRegistry> registry,
                                                   proto::ConnectionId id,
                                                   transport::WeakConnection connection,
                                                   proto::MapDeviceKind other) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<base::Notice> report_now;
  std::shared_ptr<base::Notice> changed;
  {
    std::lock_guard lock(registry->connections_mu_);
    auto found = registry->connections_.find(id);
    if (found == registry->connections_.end()) {
      co_return base::ok();
    }
    report_now = found->second.report_now;
    changed = found->second.changed;
  }
  const HalvesSettings& settings = registry->settings_;
  base::Clock& clock = *registry->runtime_.clock;
  base::spawn(registry->runtime_.executor, "connection close watch",
              tell_close(connection, changed), [](const base::Result<void>&) {});

  const base::Clock::time_point start = clock.now();
  // The routine sample is due at once, then every `sample_every` after it was taken.
  base::Clock::time_point next_sample = start;
  const base::Clock::time_point first_report_at = start + settings.first_report_after;
  bool first_report_due = false;
  base::Clock::time_point refresh_at = start + DISARMED;
  HalvesRegistry::Seen seen = registry->seen();

  std::optional<proto::Half> last_reported;
  std::optional<SelectedPath> last_selected;
  std::vector<PathSample> latest;

  for (;;) {
    base::Clock::time_point deadline = std::min(next_sample, refresh_at);
    if (!first_report_due) {
      deadline = std::min(deadline, first_report_at);
    }
    // A deadline reached already is taken without a wait.
    std::size_t event = 2;
    if (deadline > clock.now()) {
      // The clock comes last: a wait that ends as it starts must find the others parked.
      auto woken = co_await (report_now->wait() || changed->wait() || clock.wait_until(deadline));
      event = woken.index();
    }
    if (connection.close_reason()) {
      break;
    }
    ReportKind reason = ReportKind::Routine;
    if (event == 0) {
      reason = ReportKind::Now;
    } else if (event == 1) {
      const HalvesRegistry::Seen now_seen = registry->seen();
      const bool switched = now_seen.reporting != seen.reporting;
      const bool route_moved = now_seen.route != seen.route;
      seen = now_seen;
      if (switched) {
        // Whatever was reported before went to another audience, or to none.
        last_reported.reset();
        last_selected.reset();
        refresh_at = clock.now() + DISARMED;
        continue;
      }
      if (!route_moved) {
        continue;
      }
    } else {
      const base::Clock::time_point now = clock.now();
      if (!first_report_due && now >= first_report_at) {
        first_report_due = true;
        reason = ReportKind::First;
      } else if (now >= refresh_at) {
        refresh_at = now + DISARMED;
        reason = ReportKind::Refresh;
      } else if (now >= next_sample) {
        next_sample = now + settings.sample_every;
      } else {
        continue;
      }
    }

    std::optional<transport::Connection> strong = connection.lock();
    if (!strong || strong->close_reason()) {
      break;
    }
    const transport::ConnectionStats stats = co_await strong->stats();
    if (strong->close_reason()) {
      break;
    }
    latest = collect_path_samples(stats, nullptr);
    registry->store_sample(id, report_now, latest, traffic_of(stats), false);
    if (!first_report_due || !registry->reporting()) {
      continue;
    }
    const std::optional<InternetRoute> route = registry->internet_route();
    const bool routine_after_report = reason == ReportKind::Routine && last_reported;
    if (routine_after_report) {
      // Cheap look first: most samples of a quiet connection end here.
      proto::Half quick = half_from_samples(latest, HalfFacts{
                                                        .connection = id,
                                                        .other = other,
                                                        .internet_route = route,
                                                        .traffic = traffic_of(stats),
                                                    });
      quick.way_leaves_by = last_reported->way_leaves_by;
      if (!half_changed_enough(*last_reported, quick) &&
          selected_path_of(latest) == last_selected) {
        continue;
      }
    }
    proto::Half built = co_await build_or_empty(*registry, *strong, id, other, route);
    if (routine_after_report && !half_changed_enough(*last_reported, built)) {
      continue;
    }
    queue_half(*registry, built, reason, false);
    last_reported = std::move(built);
    last_selected = selected_path_of(latest);
    refresh_at = clock.now() + refresh_delay(settings);
  }

  registry->store_sample(id, report_now, latest, {}, true);
  if (registry->reporting()) {
    proto::Half closing;
    if (last_reported) {
      closing = *last_reported;
      closing.state = proto::HalfState::Closed;
    } else {
      closing = half_from_samples(latest, HalfFacts{
                                              .connection = id,
                                              .other = other,
                                              .internet_route = registry->internet_route(),
                                              .state = proto::HalfState::Closed,
                                          });
    }
    const bool short_lived = clock.now() - start < settings.short_lived;
    queue_half(*registry, std::move(closing), ReportKind::First, short_lived);
  }
  registry->forget_entry(id, report_now);
  co_return base::ok();
}

} // namespace quorvel::mesh
