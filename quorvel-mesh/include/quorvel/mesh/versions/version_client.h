#pragma once
// The one handle through which an admin's app asks about versions: the control plane's update
// service which release is the newest for each platform, and every device which version it runs
// and how its update stands. One client per control plane; a change of network replaces it,
// while the asks still running with the old one finish with it.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::mesh {

// The device list, the update service's lookups and the note to the control plane each get this.
inline constexpr std::chrono::seconds VERSION_CLIENT_LIMIT{20};

// This program's own update, from which its answers about itself are made without a connection.
class OwnUpdates {
public:
  virtual ~OwnUpdates() = default;
  // Such as "0.5.0-beta (build 314)".
  virtual std::string version_text() const = 0;
  virtual std::uint64_t build() const = 0;
  virtual proto::UpdateStatus status() const = 0;
  // Starts a search when the status is Ready, Newest or Failed; leaves a search, download,
  // question or installation under way, and a copy that cannot update itself, alone.
  virtual void request_update_now() = 0;
};

// The newest release of one platform target on the network's channel.
struct NewestRelease {
  std::string version;
  std::uint64_t build = 0;
  friend bool operator==(const NewestRelease&, const NewestRelease&) = default;
};

// What the update service said of each target lately. The lock is held only to read or to
// store one entry, never across a lookup.
class ReleaseCache {
public:
  // How long a stored answer is used before the service is asked again.
  static constexpr std::chrono::seconds LIFETIME{60};

  // The stored answer for `target` (none offered, or the release) while it is younger than
  // LIFETIME at `now`, or stored at a moment that lies ahead of `now`; else nothing.
  std::optional<std::optional<NewestRelease>> fresh(const std::string& target,
                                                    base::Clock::time_point now) const;
  void store(const std::string& target, base::Clock::time_point now,
             std::optional<NewestRelease> newest);

private:
  struct Entry {
    base::Clock::time_point stored;
    std::optional<NewestRelease> newest;
  };
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, Entry> entries_;
};

struct VersionClient {
  VersionClient(RulesAsker app_, crypto::Ed25519PublicKey release_key_,
                std::shared_ptr<OwnUpdates> own_)
      : app(std::move(app_)), release_key(release_key_), own(std::move(own_)) {}

  // This app's node, device key, control plane and rules keeper, as the app state holds them.
  RulesAsker app;
  base::Clock::duration timeout = VERSION_CLIENT_LIMIT;
  crypto::Ed25519PublicKey release_key;
  std::shared_ptr<OwnUpdates> own;
  mutable ReleaseCache releases;

  const crypto::EndpointId& control_id() const { return app.control.id; }
  base::Clock& clock() const { return *app.node.runtime.clock; }
};

// Kept by the app between frames.
struct VersionClientCache {
  crypto::EndpointId control;
  std::shared_ptr<const VersionClient> client;
};

// The client for the control plane that `app` names: the cached one while that control plane
// stays the same, else a new one with an empty release cache, which replaces it in `cache`.
// Null, and the cache untouched, when `app` is none (the app is in no network). The release key
// is the one built into this program, which the build checks before it compiles anything.
std::shared_ptr<const VersionClient> get_version_client(VersionClientCache& cache,
                                                        const std::optional<RulesAsker>& app,
                                                        const std::shared_ptr<OwnUpdates>& own);

} // namespace quorvel::mesh
