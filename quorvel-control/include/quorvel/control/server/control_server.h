#pragma once
// The live state of a running control plane, by the service that owns it: the store with its
// one owner and what only its jobs keep (`StoreJobState`), which devices are online and where
// they are with the channels that tell watching devices about changes (`LiveNetwork`), what
// the sign-ins need (`SignInServices`), the rate limits and the control plane's identity.
// `ControlServer` holds them and hands each service the parts it uses.
//
// It is made once by `new_control_server`, before the node takes connections, and lives as
// long as the process. Nothing in it is saved: after a restart presence, addresses, streams and
// limits start empty.
//
// Owners: the store's work runs on its strand (`run_blocking(server.store().strand, ...)`), one
// piece at a time and never across a wait for the network; `StoreJobState` is touched only
// there. Every other part is a class with its state behind a private mutex, held only for the
// update. Where the store's work reads presence and addresses (`fill_device_live_state_locked`),
// it runs on the strand and takes those mutexes one after the other.
//
// A device is online from the first `mark_device_present` of its endpoint until the last of
// its guards ends; both edges announce its network once on `changes`.

#include "quorvel/control/networks/store/lost_versions.h"
#include "quorvel/control/networks/store/network_view_cache.h"
#include "quorvel/control/networks/store/recovering_devices.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/server/watch_rounds.h"
#include "quorvel/control/sign_in/email/sign_in_codes.h"
#include "quorvel/control/sign_in/email/sign_in_mail.h"
#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/store/secret_seal.h"
#include "quorvel/control/store/served_store.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/sys/root_store.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/notice.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::control {

// Slots of the `changes` and `halves` channels.
inline constexpr std::size_t CHANNEL_SLOTS = 256;
// Report targets a watch stream keeps before one mark stands for all of them.
inline constexpr std::size_t MAX_REPORT_TARGETS = 16;
// Watch streams one device keeps open at once: a device keeps one, and a second while it
// reconnects.
inline constexpr std::size_t MAX_WATCH_STREAMS_EACH = 8;
// A device's changed addresses are announced to its network at most once in this time.
inline constexpr std::chrono::seconds ADDRS_ANNOUNCE_PERIOD{1};

// Warning at the start when the halves left open by the previous run cannot be settled; "{}"
// is the error.
inline constexpr std::string_view MARKING_HALVES_FAILED = "marking halves unknown: {}";

// How many watches of one sort each device has open now: its watch streams (the device is
// online while it has an entry), or its network service's views that serve the network.
class Presence {
public:
  // Adds one stream of `id`; returns the count before.
  std::uint64_t add(const crypto::EndpointId& id);
  // Takes one stream of `id` away; true when that was its last.
  bool remove(const crypto::EndpointId& id);
  bool is_online(const crypto::EndpointId& id) const;

private:
  mutable std::mutex mu_;
  // Guarded by mu_; no entry holds 0.
  std::map<crypto::EndpointId, std::uint64_t> counts_;
};

// The addresses that each device last reported on its watch stream, and when their changes
// were last announced.
class AddressBook {
public:
  void set(const crypto::EndpointId& id, proto::DeviceAddrs addrs);
  // Sets them. When they changed, returns when the device's network is to hear of it: `now`
  // when no change of the device was announced in the ADDRS_ANNOUNCE_PERIOD before, else one
  // period after the last announcement. None when nothing changed or an announcement is due
  // already, which carries this change too. The caller announces at the time returned.
  std::optional<base::Clock::time_point>
  report(const crypto::EndpointId& id, proto::DeviceAddrs addrs, base::Clock::time_point now);
  std::optional<proto::DeviceAddrs> get(const crypto::EndpointId& id) const;
  void erase(const crypto::EndpointId& id);

private:
  struct Announced {
    // When the next announcement may be made.
    base::Clock::time_point next{};
    // An announcement that was handed out and has not been made before this.
    std::optional<base::Clock::time_point> due;
  };

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<crypto::EndpointId, proto::DeviceAddrs> addrs_;
  std::map<crypto::EndpointId, Announced> announced_;
};

// What the connection map asked one watch stream to report now: the other ends of the halves
// to report (none: every half). More than MAX_REPORT_TARGETS ends become one ask for all.
class ReportAsks {
public:
  explicit ReportAsks(boost::asio::any_io_executor executor) : wake_(std::move(executor)) {}

  // Adds `other` (none: all) and wakes the stream.
  void ask(std::optional<proto::MapDeviceKind> other);
  // What was asked since the last take; {none} when everything was asked.
  std::vector<std::optional<proto::MapDeviceKind>> take();
  // Completes once something was asked since the last wait; see `base::Notice`.
  boost::asio::awaitable<base::Result<void>> wait() { return wake_.wait(); }

private:
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<proto::MapDeviceKind> targets_;
  bool all_ = false;
  base::Notice wake_;
};

// One open watch stream as the registry lists it.
struct OpenWatchStream {
  // Set once the stream's device reported a half on it.
  std::shared_ptr<std::atomic<bool>> reports;
  std::shared_ptr<ReportAsks> asks;
  std::uint64_t number = 0;
};

// The registry of open watch streams, by device.
class WatchStreams {
public:
  // The next stream number: 0, 1, 2, ...
  std::uint64_t next_number() { return next_.fetch_add(1); }
  void add(const crypto::EndpointId& id, OpenWatchStream stream);
  // Adds it unless the device has `limit` streams open already; true when added.
  bool try_add(const crypto::EndpointId& id, OpenWatchStream stream, std::size_t limit);
  // Takes the stream out, and the device's entry once it has none left.
  void remove(const crypto::EndpointId& id, std::uint64_t number);
  // The device's open streams, in the order they opened.
  std::vector<OpenWatchStream> of(const crypto::EndpointId& id) const;

private:
  std::atomic<std::uint64_t> next_{0};
  mutable std::mutex mu_;
  // Guarded by mu_; no entry is empty.
  std::map<crypto::EndpointId, std::vector<OpenWatchStream>> open_;
};

// A connection half that a device reported, with the reporting device.
struct ReportedHalf {
  crypto::EndpointId device;
  proto::Half half;
};

// The control plane's own node and its signing keys.
struct ControlIdentity {
  transport::Endpoint endpoint;
  std::shared_ptr<const mesh::SigningKeys> signer;
};

// A value set once and then read by anyone.
template <class T> class SetOnce {
public:
  // False, and nothing changes, when it was set already.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) {
      return false;
    }
    value_ = std::make_shared<const T>(std::move(value));
    return true;
  }
  // Null until set.
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const T> value_;
};

// The live network as its watchers see it: which devices are online and serve the network,
// where they are, their open watch streams, and the channels that tell watching devices about
// changes. Each part keeps its own lock (the channels are safe to share), held only for the
// update; the store's work that reads presence and addresses takes them one after the other.
struct LiveNetwork {
  Presence presence;
  // The devices whose network service serves the network now, by their `WatchMap` watches
  // with `serving` set.
  Presence serving;
  AddressBook addrs;
  // Network ids whose view changed; every watch of the network re-reads what it sends.
  base::Broadcast<std::string> changes{CHANNEL_SLOTS};
  // Every half that a device reports on its watch stream, for live connection-map watchers.
  base::Broadcast<ReportedHalf> halves{CHANNEL_SLOTS};
  WatchStreams streams;
};

// What the store's jobs keep in memory between them. Only jobs on the store's strand touch it,
// one at a time, so it has no lock of its own.
struct StoreJobState {
  // The devices that proved their network's recovery code.
  RecoveringDevices recovering;
  // Versions of signed rules that devices offered and the store could not keep.
  LostVersions lost;
  // What the views of each network's private network are made of.
  NetworkViewCache views;
  // The `WatchMap` watchers of each network, answered in rounds.
  WatchRounds map_watches;
};

// What the sign-ins need besides the store. The codes keep their own lock; the rest is set at
// the start, before the node takes connections, and only read after that (tests replace it).
struct SignInServices {
  // The e-mailed sign-in codes that wait to be typed.
  EmailCodes codes;
  // Opens the secrets of the store (the mail server's password, sign-in client secrets). Null:
  // they cannot be read.
  std::shared_ptr<const SecretSeal> seal;
  // Where the sign-in code mails go and which authorities their server's certificate must
  // chain to.
  MailDelivery mail;
  // The HTTP client of every sign-in with an identity provider, made when the first needs it,
  // and the authorities that the providers' certificates must chain to.
  SharedHttpClient http;
  sys::RootStore provider_roots = sys::RootStore::machine();

  // The client of `http`, which checks the providers' certificates against `provider_roots`;
  // made on the first call, its blocking work on `blocking`.
  base::Result<std::shared_ptr<const OidcHttpClient>>
  provider_client(boost::asio::any_io_executor blocking) {
    return http.get(std::move(blocking), provider_roots);
  }
};

// The control plane's state as one handle: it holds the state of each service and hands each
// service its part. Copies share the parts; each part is shared on its own, so a job that
// outlives its caller keeps only what it uses. Only the assembly of the services (the route
// table, each protocol's service) holds it whole; a handler gets the parts it uses.
class ControlServer {
public:
  // The parts around `store`, every limit, timer and record time of the services on `clock`.
  ControlServer(ServedStore store, base::Clock& clock);

  // The store with its one owner, whose work runs on its strand (`run_blocking(store().strand,
  // ...)`) one piece at a time and never across a wait for the network.
  const ServedStore& store() const { return parts_->store; }
  base::Clock& clock() const { return parts_->clock; }
  const std::shared_ptr<StoreJobState>& store_jobs() const { return parts_->store_jobs; }
  const std::shared_ptr<LiveNetwork>& live() const { return parts_->live; }
  const std::shared_ptr<SignInServices>& sign_in() const { return parts_->sign_in; }
  Limits& limits() const { return *parts_->limits; }
  // Empty until the node is bound. Records are written unsigned while it is empty.
  SetOnce<ControlIdentity>& identity() const { return *parts_->identity; }

private:
  // Set once, in the constructor.
  struct Parts {
    ServedStore store;
    base::Clock& clock;
    std::shared_ptr<StoreJobState> store_jobs;
    std::shared_ptr<LiveNetwork> live;
    std::shared_ptr<SignInServices> sign_in;
    std::shared_ptr<Limits> limits;
    std::shared_ptr<SetOnce<ControlIdentity>> identity;
  };
  std::shared_ptr<const Parts> parts_;
};

// Makes the state around `store`, whose open connection halves of the previous run are first
// settled (closed, or unknown since now on `clock`'s wall time; a failure is logged as
// MARKING_HALVES_FAILED and the start goes on). Never fails.
boost::asio::awaitable<ControlServer> new_control_server(ServedStore store, base::Clock& clock);

// Sends `network` on `changes`; never waits, and having no receiver is no failure.
void announce_network_change(LiveNetwork& live, std::string network);

// The signing keys of the control plane's records; null while the node is not bound yet.
std::shared_ptr<const mesh::SigningKeys> control_signer(const SetOnce<ControlIdentity>& identity);

// The parts that a watch's presence and registration keep while the watch lives: the live
// network they count in, and the store and clock that its end writes with.
struct WatchPresenceParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
};

// One open watch stream's part in the device's presence. While it lives the device is online;
// its end writes the device's last-seen time and, when it was the device's last, announces the
// network. Owned by the watch.
class PresenceGuard {
public:
  PresenceGuard(WatchPresenceParts parts, crypto::EndpointId id, std::string network,
                Presence LiveNetwork::* table = &LiveNetwork::presence)
      : parts_(std::move(parts)), id_(id), network_(std::move(network)), table_(table) {}
  PresenceGuard(PresenceGuard&& other) noexcept
      : parts_(std::exchange(other.parts_, std::nullopt)), id_(other.id_),
        network_(std::move(other.network_)), table_(other.table_) {}
  PresenceGuard& operator=(PresenceGuard&&) = delete;
  ~PresenceGuard();

private:
  // None once moved from.
  std::optional<WatchPresenceParts> parts_;
  crypto::EndpointId id_;
  std::string network_;
  Presence LiveNetwork::* table_;
};

// Counts one more open watch of `id` in `table` and writes its last-seen time (on the store's
// strand, without waiting for it); the device's first one there announces `network`.
PresenceGuard mark_device_present(WatchPresenceParts parts, const crypto::EndpointId& id,
                                  std::string network,
                                  Presence LiveNetwork::* table = &LiveNetwork::presence);

// One open watch stream in the registry, taken out again when this ends; then the halves that
// came on the stream are settled in the store (on its strand, without waiting). Owned by the
// watch.
class StreamRegistration {
public:
  StreamRegistration(WatchPresenceParts parts, crypto::EndpointId id, std::string network,
                     OpenWatchStream stream)
      : parts_(std::move(parts)), id_(id), network_(std::move(network)),
        stream_(std::move(stream)) {}
  StreamRegistration(StreamRegistration&& other) noexcept
      : parts_(std::exchange(other.parts_, std::nullopt)), id_(other.id_),
        network_(std::move(other.network_)), stream_(std::move(other.stream_)) {}
  StreamRegistration& operator=(StreamRegistration&&) = delete;
  ~StreamRegistration();

  const std::string& network() const { return network_; }
  const crypto::EndpointId& device() const { return id_; }
  std::uint64_t number() const { return stream_.number; }
  // Set before the stream's first half is stored.
  std::atomic<bool>& reports() const { return *stream_.reports; }
  ReportAsks& asks() const { return *stream_.asks; }

private:
  // None once moved from.
  std::optional<WatchPresenceParts> parts_;
  crypto::EndpointId id_;
  std::string network_;
  OpenWatchStream stream_;
};

// Registers a watch stream of `id` in `network`; its report asks wake on `executor`.
StreamRegistration register_watch_stream(WatchPresenceParts parts, const crypto::EndpointId& id,
                                         std::string network,
                                         boost::asio::any_io_executor executor);
// The same unless `id` has MAX_WATCH_STREAMS_EACH streams open already: then none.
std::optional<StreamRegistration>
register_watch_stream_within_limit(WatchPresenceParts parts, const crypto::EndpointId& id,
                                   std::string network, boost::asio::any_io_executor executor);

} // namespace quorvel::control
