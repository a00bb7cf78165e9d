#pragma once
// What tests of relays need: certificates of a private root, a resolver with fixed answers,
// and a relay server on loopback with a client configuration that reaches it.

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/dns/resolver.h"
#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/relay_tls.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::transport::testing {

// A root certificate and a server certificate it signed, all PEM.
struct TestPki {
  std::string root_pem;
  std::string chain_pem; // the server's certificate, then the root
  std::string key_pem;
};

// A fresh root and a P-256 server certificate for `names` (host names, or IP address
// literals, which go in as IP entries), valid from an hour ago for a day.
base::Result<TestPki> make_test_pki(const std::vector<std::string>& names = {"localhost",
                                                                             "127.0.0.1"});

// Answers every lookup from its table; a name it does not hold has no address.
class FixedResolver final : public Resolver {
public:
  explicit FixedResolver(std::map<std::string, std::vector<base::IpAddress>> hosts = {})
      : hosts_(std::move(hosts)) {}

  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv4(std::string host) override;
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv6(std::string host) override;
  boost::asio::awaitable<base::Result<std::vector<std::string>>>
  lookup_txt(std::string name) override;
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override { return std::make_shared<FixedResolver>(hosts_); }
  std::string_view describe() const override { return "fixed resolver"; }

private:
  std::map<std::string, std::vector<base::IpAddress>> hosts_;
};

// A relay server on loopback (port 0) and how to reach it.
struct TestRelay {
  std::unique_ptr<RelayServer> server;
  RelayUrl url;
  // Resolves "localhost" to 127.0.0.1; with TLS, trusts the test root only.
  RelayClientConfig client_config;
};

enum class TestRelayTls { Plain, Https };

// Starts a relay on 127.0.0.1 with `config`'s hooks, limits and clock (its listeners and
// TLS are set here) and address discovery on UDP, reached as "localhost".
base::Result<TestRelay> start_test_relay(boost::asio::any_io_executor executor,
                                         RelayServerConfig config,
                                         TestRelayTls tls = TestRelayTls::Plain);

// The relays among `addresses`, in their order.
std::vector<RelayUrl> relays_in(const TransportAddresses& addresses);

} // namespace quorvel::transport::testing
