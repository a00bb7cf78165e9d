#pragma once
// The client of a DNS-based address service: an endpoint publishes a record of its transport
// addresses to the service, and anyone finds it as a TXT record under the service's zone.
//
// Records are signed with the endpoint's own key and name the endpoint id, so the service
// only stores and serves them: a reader checks the id and the signature, and of several
// records takes the newest. Publishing is an HTTP PUT of the record's text to
// `<publish_url>/<label>`, where the label is the record's first DNS label (the id in
// base32); the record's encoding is described in src/address_record.h. An https service is
// verified as relays are (relay_tls.h): its chain against the system's roots or the given
// ones, and the host name of the URL.

#include "quorvel/transport/dns/resolver.h"
#include "quorvel/transport/lookup/address_lookup.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::transport {

struct AddressServiceConfig {
  // Where records are published: an http or https URL with a host and an optional port and
  // path.
  std::string publish_url;
  // The roots that vouch for an https service; empty: the system's.
  RelayTrust trust;
  // The DNS zone under which records are found ("addr.example.net").
  std::string zone;
  // A record signed longer ago is ignored, so an endpoint that stopped publishing fades.
  std::chrono::milliseconds max_record_age{std::chrono::hours(24)};
  // The longest a publication takes before it fails with kind TimedOut.
  std::chrono::milliseconds publish_timeout{10'000};
};

class DnsAddressLookup final : public AddressLookup {
public:
  // Names are looked up through `resolver`, the publishing host included. `clock` (null: the
  // system clock) must outlive the lookup.
  DnsAddressLookup(AddressServiceConfig config, std::shared_ptr<Resolver> resolver,
                   base::Clock* clock = nullptr);

  // The addresses of the newest record of `id` that verifies and is not too old; an empty
  // set when there is none. Records that fail their checks are skipped. Fails with the
  // resolver's failure.
  boost::asio::awaitable<base::Result<TransportAddresses>> resolve(EndpointId id) override;
  // Signs `addresses` with `key`, stamped with the wall clock's time, and puts the record to
  // the service. Fails with kind InvalidInput for a publish URL that is not http or https or a
  // record that cannot hold the addresses; the failure to make the TLS context; the
  // resolver's or the connection's failure (kind ConnectionRefused for a certificate that
  // does not verify); kind Io when the service answers with another status than 2xx (the text
  // names it); TimedOut past `publish_timeout`.
  boost::asio::awaitable<base::Result<void>> publish(const SecretKey& key,
                                                     TransportAddresses addresses) override;
  std::string_view describe() const override { return "dns"; }

private:
  base::Clock& clock() const;
  boost::asio::awaitable<base::Result<void>> put_record(std::string label, std::string text);

  // Set once.
  AddressServiceConfig config_;
  std::shared_ptr<Resolver> resolver_;
  base::Clock* clock_;
  // For an https service, made with the lookup; null otherwise.
  base::Result<std::shared_ptr<const RelayClientTls>> tls_;
};

} // namespace quorvel::transport
