/*
 * Runs DnsAddressLookup against a test service that takes published records over HTTP and serves
 * them back over DNS. The tests either publish through a lookup or plant TXT records straight in
 * the service's DNS, then resolve and compare the addresses. Coroutines run on the fixture's
 * io_context while the resolver works on a separate thread pool, and the lookups the fixture makes
 * share one manual clock, against which record ages count. Results come back doubly wrapped: the
 * outer optional is empty when the task did not finish, the inner Result holds success or the
 * error.
 */
#include "quorvel/transport/lookup/dns_address_lookup.h"

#include "../secret_keys.h"
#include "paths/address_record.h"

#include "quorvel/transport/dns/standard_resolver.h"
#include "quorvel/transport/lookup/public_services.h"
#include "quorvel/transport/testing/address_service.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using std::chrono::hours;

// The relay URL and IP address stay fixed and only the port varies, so the port tells which record
// a lookup picked.
TransportAddresses addresses_of(std::uint16_t port) {
  return {*RelayUrl::parse("https://relay.example.net"),
          base::SocketAddress{*base::IpAddress::parse("192.0.2.1"), port}};
}

class DnsAddressLookupTest : public ::testing::Test {
protected:
  // Members are destroyed in reverse order, service_ and clock_ before pool_, so the pool's thread
  // has to finish while they still exist.
  ~DnsAddressLookupTest() override { pool_.join(); }

  std::shared_ptr<Resolver> resolver() {
    StandardResolverConfig config;
    config.dns_servers = {service_.dns().address()};
    return StandardResolver::create(pool_.get_executor(), config);
  }

  // Every call builds a new lookup on a new resolver, so what one lookup finds has to come through
  // the service and not from the object that published it.
  std::shared_ptr<DnsAddressLookup> lookup(AddressServiceConfig config) {
    return std::make_shared<DnsAddressLookup>(std::move(config), resolver(), &clock_);
  }
  std::shared_ptr<DnsAddressLookup> lookup() { return lookup(service_.config()); }

  std::string name_of(const SecretKey& key) {
    return detail::record_name(key.public_id(), service_.config().zone);
  }
  // Signs a record dated `age` before the clock's present time: hours(2) gives one made two hours
  // ago. The result is dereferenced unchecked, so the addresses must be encodable.
  std::string record(const SecretKey& key, const TransportAddresses& addresses,
                     base::Clock::duration age) {
    return *detail::encode_address_record(
        key, addresses,
        clock_.wall_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age));
  }

  // Check the optional before the Result inside it; the tests report an empty optional as "hung".
  template <class T> std::optional<T> run(asio::awaitable<T> task) {
    return testing::run(io_, std::move(task));
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  // Starts at the real time and is moved by no test here, so the age given to record() is still
  // its age when the lookup reads it.
  base::ManualClock clock_{std::chrono::system_clock::now()};
  testing::AddressServiceTestServer service_;
};

TEST_F(DnsAddressLookupTest, OthersFindWhatAnEndpointPublished) {
  const SecretKey key = key_of(1);
  auto publisher = lookup();
  std::optional<base::Result<void>> published = run(publisher->publish(key, addresses_of(7000)));
  ASSERT_TRUE(published && *published) << (published ? published->error().chain_text() : "hung");
  EXPECT_EQ(service_.publications(), 1U);

  std::optional<base::Result<TransportAddresses>> found = run(lookup()->resolve(key.public_id()));
  ASSERT_TRUE(found && *found) << (found ? found->error().chain_text() : "hung");
  EXPECT_EQ(**found, addresses_of(7000));

  // A new publication replaces the old one.
  ASSERT_TRUE(run(publisher->publish(key, addresses_of(7001))));
  found = run(lookup()->resolve(key.public_id()));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, addresses_of(7001));

  // An endpoint without a record is a success with no addresses, not an error.
  std::optional<base::Result<TransportAddresses>> unknown =
      run(lookup()->resolve(key_of(9).public_id()));
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_TRUE((*unknown)->empty());
}

TEST_F(DnsAddressLookupTest, TakesTheNewestRecordThatVerifies) {
  const SecretKey key = key_of(1);
  const SecretKey other = key_of(2);
  std::string forged = record(other, addresses_of(6666), hours(0));
  // Another endpoint's record, planted under this endpoint's name; a newer record whose
  // address was changed after signing; garbage; an old good record and a newer good one.
  std::string altered = record(key, addresses_of(5555), hours(0));
  // The choice guarantees a change: an 'A' becomes 'B' and anything else becomes 'A'. Always
  // writing 'A' would leave the record valid whenever that character was already 'A'.
  altered[altered.size() - 120] = altered[altered.size() - 120] == 'A' ? 'B' : 'A';
  // The forged and altered records are the newest at age zero, so judging by age before verifying
  // would pick one of them. Of the two good ones the older comes first, so taking the first that
  // verifies would give port 7000 instead of 7001.
  service_.dns().set_txt(name_of(key),
                         {forged, altered, "v=spf1 -all", record(key, addresses_of(7000), hours(2)),
                          record(key, addresses_of(7001), hours(1))});
  std::optional<base::Result<TransportAddresses>> found = run(lookup()->resolve(key.public_id()));
  ASSERT_TRUE(found && *found) << (found ? found->error().chain_text() : "hung");
  EXPECT_EQ(**found, addresses_of(7001));
}

TEST_F(DnsAddressLookupTest, ForgetsRecordsPastTheirAge) {
  const SecretKey key = key_of(1);
  // At 25 hours the record is past the limit in the service's default configuration, yet within
  // the 48 hours set below; the same record is read both times.
  service_.dns().set_txt(name_of(key), {record(key, addresses_of(7000), hours(25))});
  std::optional<base::Result<TransportAddresses>> found = run(lookup()->resolve(key.public_id()));
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->empty());

  AddressServiceConfig patient = service_.config();
  patient.max_record_age = hours(48);
  found = run(lookup(patient)->resolve(key.public_id()));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, addresses_of(7000));
}

TEST_F(DnsAddressLookupTest, PublishingFailuresSayWhy) {
  const SecretKey key = key_of(1);
  service_.set_status(403);
  std::optional<base::Result<void>> refused = run(lookup()->publish(key, addresses_of(7000)));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), base::ErrorKind::Io);
  // The root cause carries the service's answer, while message() holds the outer context naming
  // the endpoint.
  EXPECT_EQ(refused->error().root_cause(), "the address service answered 403 Forbidden");
  EXPECT_EQ(refused->error().message(),
            "publishing the addresses of " + key.public_id().short_id());

  // An unsupported URL scheme is reported as InvalidInput, apart from the Io kind of a service
  // that refused.
  AddressServiceConfig ftp = service_.config();
  ftp.publish_url = "ftp://127.0.0.1:1/records";
  std::optional<base::Result<void>> unsupported = run(lookup(ftp)->publish(key, {}));
  ASSERT_TRUE(unsupported);
  ASSERT_FALSE(*unsupported);
  EXPECT_EQ(unsupported->error().kind(), base::ErrorKind::InvalidInput);
  // Neither attempt counts as a publication, not even the one the service answered with 403.
  EXPECT_EQ(service_.publications(), 0U);
}

TEST_F(DnsAddressLookupTest, PublishesOverHttpsOnlyToAServiceItsRootsVouchForByName) {
  auto pki = testing::make_test_pki({"service.test"});
  ASSERT_TRUE(pki) << pki.error().chain_text();
  // A second authority for the same host name, so the first case below differs from a good setup
  // in its root alone.
  auto other = testing::make_test_pki({"service.test"});
  ASSERT_TRUE(other) << other.error().chain_text();
  testing::AddressServiceTestServer secure("addr.test", *pki);
  secure.dns().set_addresses("service.test", {*base::IpAddress::parse("127.0.0.1")});
  // Resolves through the secure server's own DNS, since service.test was registered there and not
  // with the fixture's service_.
  auto lookup_at = [&](AddressServiceConfig config) {
    StandardResolverConfig resolver_config;
    resolver_config.dns_servers = {secure.dns().address()};
    return std::make_shared<DnsAddressLookup>(
        std::move(config), StandardResolver::create(pool_.get_executor(), resolver_config),
        &clock_);
  };
  // The certificate names the service's host name alone, not its address.
  AddressServiceConfig named = secure.config();
  named.publish_url.replace(named.publish_url.find("127.0.0.1"), 9, "service.test");

  struct Case {
    const char* name;
    std::string url;
    std::string roots;
    // Text expected in the error chain. When empty, the case checks only that publishing failed,
    // not the kind or wording.
    std::string refusal;
  };
  // In the last case substr(5) drops "https" and keeps the rest from "://" on, so plain HTTP goes
  // to the port that expects TLS.
  const Case cases[] = {
      {"another root", named.publish_url, other->root_pem, "certificate verify failed"},
      {"a name the certificate lacks", secure.config().publish_url, pki->root_pem,
       "certificate verify failed"},
      {"plain HTTP to TLS", "http" + named.publish_url.substr(5), pki->root_pem, ""},
  };
  const SecretKey key = key_of(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressServiceConfig config = named;
    config.publish_url = c.url;
    config.trust.roots_pem = c.roots;
    std::optional<base::Result<void>> refused =
        run(lookup_at(config)->publish(key, addresses_of(1)));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(refused->error().is(base::ErrorKind::ConnectionRefused));
      EXPECT_NE(refused->error().chain_text().find(c.refusal), std::string::npos)
          << refused->error().chain_text();
    }
  }
  // Checked before the good publication, so the count of 1 below can only come from that one.
  EXPECT_EQ(secure.publications(), 0U);

  std::optional<base::Result<void>> published =
      run(lookup_at(named)->publish(key, addresses_of(2)));
  ASSERT_TRUE(published && *published) << (published ? published->error().chain_text() : "hung");
  EXPECT_EQ(secure.publications(), 1U);
  std::optional<base::Result<TransportAddresses>> found =
      run(lookup_at(named)->resolve(key.public_id()));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, addresses_of(2));
}

TEST_F(DnsAddressLookupTest, PublicConfigurationIsEmptyUntilServicesAreSet) {
  Connectivity none = public_connectivity(PublicServices{}, resolver());
  // With no services set, both relays and lookups come out empty, so nothing is contacted by
  // default.
  EXPECT_TRUE(none.relays.snapshot()->empty());
  EXPECT_TRUE(none.lookups.empty());
  Connectivity minimal = minimal_connectivity();
  EXPECT_TRUE(minimal.relays.snapshot()->empty());
  EXPECT_TRUE(minimal.lookups.empty());

  PublicServices services;
  services.relays = {relay_config(*RelayUrl::parse("http://127.0.0.1:3340"))};
  services.address_service = service_.config();
  Connectivity local = public_connectivity(services, resolver(), &clock_);
  EXPECT_EQ(local.relays.configs(), services.relays);
  // An assertion rather than an expectation, because lookups[0] is used below.
  ASSERT_EQ(local.lookups.size(), 1U);

  // The preset's lookup publishes to and reads from the service it was given.
  const SecretKey key = key_of(3);
  ASSERT_TRUE(run(local.lookups[0]->publish(key, addresses_of(7000))));
  std::optional<base::Result<TransportAddresses>> found =
      run(local.lookups[0]->resolve(key.public_id()));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, addresses_of(7000));
}

} // namespace
} // namespace quorvel::transport
