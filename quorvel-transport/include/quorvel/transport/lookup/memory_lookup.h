#pragma once
// An address lookup that the program fills itself, from what it learns elsewhere (the
// addresses that a control service reports for other devices, say).
//
// Adding merges with what is held for an id; nothing is ever removed, so an address that
// worked once stays a candidate. Shared by the program and its endpoints
// (`std::shared_ptr<MemoryLookup>`); every operation is one step under one lock.

#include "quorvel/transport/lookup/address_lookup.h"

#include <mutex>
#include <unordered_map>

namespace quorvel::transport {

class MemoryLookup final : public AddressLookup {
public:
  // Merges `addresses` into the set held for `id`. An empty set changes nothing.
  void add(const EndpointId& id, const TransportAddresses& addresses);
  // The set held for `id`, empty when there is none.
  TransportAddresses addresses(const EndpointId& id) const;

  // Answers from the table at once; never fails.
  boost::asio::awaitable<base::Result<TransportAddresses>> resolve(EndpointId id) override;
  // Publishes nothing: the program decides what others learn of this endpoint.
  boost::asio::awaitable<base::Result<void>> publish(const SecretKey& key,
                                                     TransportAddresses addresses) override;
  std::string_view describe() const override { return "memory"; }

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<EndpointId, TransportAddresses> known_;
};

} // namespace quorvel::transport
