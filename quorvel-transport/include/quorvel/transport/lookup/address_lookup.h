#pragma once
// Finding where another endpoint can be reached, and telling others where this one can.
//
// An endpoint holds any number of lookups. To connect by endpoint id alone it asks each for
// the id's transport addresses and tries what they give together; whenever its own addresses
// change it publishes them through each lookup that publishes (a lookup filled by the program
// itself publishes nothing).

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::transport {

class AddressLookup {
public:
  virtual ~AddressLookup() = default;

  // The addresses known for `id`; an empty set when the lookup knows none. Fails only when
  // the lookup could not answer (a service that failed or did not answer in time), with the
  // kind of that failure.
  virtual boost::asio::awaitable<base::Result<TransportAddresses>> resolve(EndpointId id) = 0;

  // Makes `addresses` the ones others find for `key`'s endpoint id, replacing what was
  // published before; a lookup that does not publish succeeds without doing anything. `key`
  // is borrowed for the call and must outlive it. Fails with the service's failure.
  virtual boost::asio::awaitable<base::Result<void>> publish(const SecretKey& key,
                                                             TransportAddresses addresses) = 0;

  // How the lookup shows in logs.
  virtual std::string_view describe() const = 0;
};

} // namespace quorvel::transport
