/*
 * Keeps release lookups for a limited time per target, and one client for callers to reuse as long
 * as the control plane stays the same. Both cache methods work under the same mutex.
 */
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/proto/release_signature.h"

namespace quorvel::mesh {

// The outer optional tells whether a usable entry exists, the inner whether that entry holds a
// release. A stale entry stays until store replaces it.
std::optional<std::optional<NewestRelease>> ReleaseCache::fresh(const std::string& target,
                                                                base::Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(target);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  // A moment ahead of the clock is taken as fresh: asking again would not make it any truer.
  if (found->second.stored > now || now - found->second.stored < LIFETIME) {
    return found->second.newest;
  }
  return std::nullopt;
}

void ReleaseCache::store(const std::string& target, base::Clock::time_point now,
                         std::optional<NewestRelease> newest) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(target, Entry{now, std::move(newest)});
}

std::shared_ptr<const VersionClient> get_version_client(VersionClientCache& cache,
                                                        const std::optional<RulesAsker>& app,
                                                        const std::shared_ptr<OwnUpdates>& own) {
  if (!app) {
    return nullptr;
  }
  // The control plane's id alone decides on reuse; `own` and the rest of `app` take effect when a
  // client is made.
  if (cache.client && cache.control == app->control.id) {
    return cache.client;
  }
  auto client = std::make_shared<VersionClient>(*app, proto::built_in_release_key(), own);
  cache.control = app->control.id;
  cache.client = client;
  return client;
}

} // namespace quorvel::mesh
