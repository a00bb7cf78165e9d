/*
 * Answers address lookups from a map in memory that add fills, guarded by mu_; publish stores
 * nothing and still succeeds.
 */
#include "quorvel/transport/lookup/memory_lookup.h"

namespace quorvel::transport {

void MemoryLookup::add(const EndpointId& id, const TransportAddresses& addresses) {
  if (addresses.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  // Adds to the addresses already known for the id.
  known_[id].insert(addresses.begin(), addresses.end());
}

TransportAddresses MemoryLookup::addresses(const EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto found = known_.find(id);
  // Copied while the lock is held; an unknown id gives an empty set.
  return found == known_.end() ? TransportAddresses{} : found->second;
}

boost::asio::awaitable<base::Result<TransportAddresses>> MemoryLookup::resolve(EndpointId id) {
  co_return addresses(id);
}

boost::asio::awaitable<base::Result<void>> MemoryLookup::publish(const SecretKey& /*key*/,
                                                                 TransportAddresses /*addresses*/) {
  co_return base::ok();
}

} // namespace quorvel::transport
