/*
 * Helpers that bind endpoints to loopback and join two of them in one process. The dial is awaited
 * to its end before the server side is accepted, and the first error of any step is returned. The
 * pair belongs together only if the server has no other connection waiting.
 */
#include "quorvel/transport/testing/endpoint_pair.h"

namespace quorvel::transport::testing {

boost::asio::awaitable<base::Result<ConnectedPair>>
connect_pair(Endpoint client, Endpoint server, std::string protocol, ConnectionSettings settings) {
  std::vector<std::string> protocols{std::move(protocol)};
  auto dialled =
      co_await client.connect(server.id(), server.local_addresses(), protocols, settings);
  if (!dialled) {
    co_return dialled.error();
  }
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  auto accepted = co_await incoming->established();
  if (!accepted) {
    co_return accepted.error();
  }
  co_return ConnectedPair{*dialled, *accepted};
}

EndpointConfig loopback_config(std::vector<std::string> protocols) {
  EndpointConfig config;
  config.protocols = std::move(protocols);
  // Port 0 lets the system choose, so several endpoints can run side by side.
  config.bind = {{sys::IpAddress::loopback(sys::IpFamily::V4), 0}};
  return config;
}

base::Result<Endpoint> bind_dialling_endpoint(const boost::asio::any_io_executor& executor,
                                              SecretKey key,
                                              std::shared_ptr<AddressLookup> lookup) {
  // It offers no protocols of its own; `lookup` is its only configured address lookup.
  EndpointConfig config = loopback_config({});
  config.lookups = {std::move(lookup)};
  return Endpoint::bind(executor, std::move(key), std::move(config));
}

} // namespace quorvel::transport::testing
