#pragma once
// Connection halves: each side's own view of a connection (its way, round trip, traffic and
// state), kept current for the control plane's connection map.
//
// Every connection a device makes to another device, or to its control plane, is registered
// here once it is set up (and, between devices, once the post-quantum proof went through).
// Registration gives the connection its id, which both sides derive from the TLS session so
// that the control plane can pair their halves, and starts the connection's watch task: it
// samples the connection every `sample_every`, makes the first report `first_report_after`
// its start, reports again when the half changed enough, at a refresh after
// `refresh_after`, when asked, and once more when the connection closes. Reports go to the
// registry's queue (halves_queue.h), from which control links take them.
//
// One registry per local endpoint serves every user in the process. Its parts sit behind
// locks of their own, each held only to read or change that part, never across a wait:
//
//     links_mu_ -> connections_mu_, pending_mu_, watched_mu_   (the only nesting)

#include "quorvel/mesh/halves/halves_queue.h"
#include "quorvel/mesh/halves/halves_settings.h"
#include "quorvel/mesh/halves/internet_route.h"
#include "quorvel/mesh/halves/path_samples.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/connection_half.h"

#include "quorvel/sys/adapters.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The TLS exporter label from which both sides of a connection derive its id (22 bytes, the
// same in every program of the system).
inline constexpr std::string_view CONNECTION_MAP_EXPORTER_LABEL = "quorvel connection map";
// Connection ids keep this many low bits of the exported value, so they stay exact in
// JavaScript numbers of the map's viewers.
inline constexpr std::uint64_t CONNECTION_ID_MASK = (std::uint64_t{1} << 53) - 1;

// Where a registry's work runs and what it asks of the system. The listing and the probe are
// blocking; they run on `blocking`. Tests replace them.
struct HalvesRuntime {
  // The watch tasks and the route watch.
  boost::asio::any_io_executor executor;
  // `build_half`'s adapter listing and the route probe.
  boost::asio::any_io_executor blocking;
  // Every timer of the halves; it must outlive the registry's tasks.
  base::Clock* clock = &base::SystemClock::instance();
  std::function<base::Result<std::vector<sys::Adapter>>()> list_adapters = sys::list_adapters;
  std::function<std::optional<InternetRoute>()> probe_route = probe_internet_route;
};

namespace detail {
struct PendingSignal;
}

class HalvesRegistry : public std::enable_shared_from_this<HalvesRegistry> {
public:
  static std::shared_ptr<HalvesRegistry> create(HalvesRuntime runtime,
                                                HalvesSettings settings = {});
  // For `create` (through std::make_shared) only: a registry is always shared.
  struct Passkey {
  private:
    friend class HalvesRegistry;
    Passkey() = default;
  };
  HalvesRegistry(Passkey, HalvesRuntime runtime, HalvesSettings settings);
  HalvesRegistry(const HalvesRegistry&) = delete;
  HalvesRegistry& operator=(const HalvesRegistry&) = delete;
  ~HalvesRegistry();

  const HalvesSettings& settings() const { return settings_; }
  const HalvesRuntime& runtime() const { return runtime_; }

  // Whether the watch task of `connection` runs.
  bool is_watched(proto::ConnectionId connection) const;
  std::size_t watched_count() const;
  // Whether some link's network wants connection reports.
  bool reporting() const;
  // Where internet traffic leaves, as the route watch last found it.
  std::optional<InternetRoute> internet_route() const;
  // The halves waiting for a link.
  std::vector<PendingHalf> pending_halves() const;
  // The half of every live watched connection as its last sample gives it, in state Open and
  // in no particular order: copied under the locks without a wait, for a view that wants this
  // device's own connections now rather than at the next report. A connection whose watch saw
  // it end is left out; one not sampled yet has no way.
  std::vector<proto::Half> current_halves() const;

private:
  // The watch of one connection. The notices are the task's, shared with the registry that
  // gives them: `report_now` asks for a report, `changed` says that the reporting switch or
  // the internet route changed.
  struct Entry {
    std::shared_ptr<base::Notice> report_now;
    std::shared_ptr<base::Notice> changed;
    proto::MapDeviceKind other;
    // The watch's last sample of the connection's paths and counters.
    std::vector<PathSample> latest;
    proto::Traffic traffic;
    // The watch saw the connection end; it is about to be forgotten.
    bool ended = false;
  };
  // What a watch task last saw of the switch and the route.
  struct Seen {
    std::uint64_t reporting = 0;
    std::uint64_t route = 0;
  };

  void wake_watchers_locked(); // needs connections_mu_
  void wake_watchers();
  Seen seen() const;
  // Stores the route; true when it differs from the one before.
  bool store_internet_route(std::optional<InternetRoute> route);
  void notify_halves_watchers_locked(); // needs links_mu_
  // Keeps the watch's last sample in the entry of `connection` whose notice is `report_now`;
  // `ended` marks the connection as gone.
  void store_sample(proto::ConnectionId connection, const std::shared_ptr<base::Notice>& report_now,
                    std::vector<PathSample> latest, proto::Traffic traffic, bool ended);
  // Removes the entry of `connection` if it is the one whose notice is `report_now`.
  void forget_entry(proto::ConnectionId connection,
                    const std::shared_ptr<base::Notice>& report_now);

  friend proto::ConnectionId export_connection_half_id(HalvesRegistry& registry,
                                                       const transport::Connection& connection,
                                                       proto::MapDeviceKind other);
  friend boost::asio::awaitable<base::Result<void>>
  run_half_watch(std::shared_ptr<HalvesRegistry> registry, proto::ConnectionId id,
                 transport::WeakConnection connection, proto::MapDeviceKind other);
  friend boost::asio::awaitable<base::Result<void>>
  run_internet_route_watch(std::weak_ptr<HalvesRegistry> registry,
                           std::shared_ptr<RouteWatchStop> stop);
  friend void queue_half(HalvesRegistry& registry, proto::Half half, ReportKind kind,
                         bool short_lived);
  friend HalvesLink open_halves_link(const std::shared_ptr<HalvesRegistry>& registry);
  friend void set_link_reports(const HalvesLink& link, bool wants_reports);
  friend void forget_connection_half(const HalvesLink& link);
  friend boost::asio::awaitable<base::Result<proto::Half>> next_half(HalvesLink link);
  friend void report_halves_now(HalvesRegistry& registry,
                                const std::optional<proto::MapDeviceKind>& other);

  // Set once.
  const HalvesRuntime runtime_;
  const HalvesSettings settings_;

  mutable std::mutex connections_mu_;
  // Guarded by connections_mu_: the watched connections, each for as long as its task runs.
  std::map<proto::ConnectionId, Entry> connections_;

  mutable std::mutex pending_mu_;
  // Guarded by pending_mu_.
  PendingHalves pending_;
  // Wakes a link waiting in `next_half`; keeps one wake-up while none waits.
  std::unique_ptr<detail::PendingSignal> pending_signal_;

  mutable std::mutex links_mu_;
  // Guarded by links_mu_: each live link's wish for reports, and the running route watch.
  std::map<std::uint64_t, bool> links_;
  std::uint64_t next_link_ = 0;
  std::shared_ptr<RouteWatchStop> route_watch_;

  mutable std::mutex watched_mu_;
  // Guarded by watched_mu_: the reporting switch and the internet route, each with a count
  // of its changes that watch tasks compare with what they saw.
  bool reporting_ = false;
  std::uint64_t reporting_changes_ = 0;
  std::optional<InternetRoute> internet_route_;
  std::uint64_t route_changes_ = 0;
};

// The registry of `node`'s endpoint, made on first use; the process keeps each for its life.
std::shared_ptr<HalvesRegistry> get_shared_connection_map(const MeshNode& node);

// The id of a connection from the 8 bytes exported from its TLS session (little-endian, low
// 53 bits).
proto::ConnectionId connection_id_from_exported(base::ByteView exported);

// Gives `connection` its id and, unless it is watched already, starts its watch task with
// `other` as its far end. When the export fails the id is the next of a process-wide count
// from 1, which the other side does not share. Returns the id either way.
proto::ConnectionId export_connection_half_id(HalvesRegistry& registry,
                                              const transport::Connection& connection,
                                              proto::MapDeviceKind other);

// `export_connection_half_id` on `node`'s registry for a connection to another device, with
// that device at its far end. Called right after a connection to another device is made, and
// by the accepting side once the peer's proof was checked.
proto::ConnectionId register_device_connection_half(const MeshNode& node,
                                                    const transport::Connection& connection);

// The half of `connection` now, with the adapters listed on the blocking pool so that a
// direct path's local address is judged. A failed listing judges no adapter.
boost::asio::awaitable<proto::Half> build_half(const HalvesRegistry& registry,
                                               const transport::Connection& connection,
                                               proto::ConnectionId id, proto::MapDeviceKind other,
                                               std::optional<InternetRoute> internet_route);

// The watch task of one connection; started by `export_connection_half_id`. Ends when the
// connection has closed or its last handle went away, after a closing report.
boost::asio::awaitable<base::Result<void>> run_half_watch(std::shared_ptr<HalvesRegistry> registry,
                                                          proto::ConnectionId id,
                                                          transport::WeakConnection connection,
                                                          proto::MapDeviceKind other);

} // namespace quorvel::mesh
