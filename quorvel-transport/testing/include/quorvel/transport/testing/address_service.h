#pragma once
// An address service on loopback for tests: takes publications over HTTP, or HTTPS with a
// certificate of a test root (PUT /records/<label> with the record's text), and serves each
// as the TXT record of <label>.<zone> from its own DNS server. It stores what it is given
// without checking it, as a service may: the readers check.

#include "quorvel/transport/lookup/dns_address_lookup.h"
#include "quorvel/transport/testing/dns_server.h"
#include "quorvel/transport/testing/relay_support.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::transport::testing {

class AddressServiceTestServer {
public:
  // With `tls`, the service speaks HTTPS with its chain and key; a publication whose TLS
  // handshake fails is not taken.
  explicit AddressServiceTestServer(std::string zone = "addr.test",
                                    std::optional<TestPki> tls = std::nullopt);
  AddressServiceTestServer(const AddressServiceTestServer&) = delete;
  AddressServiceTestServer& operator=(const AddressServiceTestServer&) = delete;
  ~AddressServiceTestServer();

  // The client's configuration for this service: its URL on 127.0.0.1 and, with TLS, the test
  // root as the only trusted one.
  AddressServiceConfig config() const;
  // Its DNS server, to point a resolver at and to plant records in.
  DnsTestServer& dns() { return dns_; }
  // Publications taken so far.
  std::size_t publications() const;
  // Answers every publication with this status from now on (the default is 204).
  void set_status(unsigned status);

  struct State;

private:
  std::string zone_;
  std::optional<TestPki> tls_;
  DnsTestServer dns_;
  std::shared_ptr<State> state_;
};

} // namespace quorvel::transport::testing
