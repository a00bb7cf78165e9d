// The relay address keeper on the manual clock with a scripted resolver: literal hosts, shared
// addresses, a host that does not resolve at first and one that stops resolving.

#include "quorvel/network/relays/relay_addresses.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const base::IpAddress RELAY_A = base::Ipv4Address{{198, 51, 100, 1}};
const base::IpAddress RELAY_B = base::Ipv4Address{{198, 51, 100, 2}};
const base::IpAddress RELAY_V6 =
    base::Ipv6Address{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

class RelayAddressesTest : public ::testing::Test {
protected:
  // Hosts missing from `answers` fail; every lookup is counted.
  HostLookup scripted() {
    return [this](std::string host, base::IpFamily family)
               -> asio::awaitable<base::Result<std::vector<base::IpAddress>>> {
      ++lookups_;
      auto found = answers_.find(host);
      if (found == answers_.end()) {
        co_return std::unexpected(base::Error("no such host"));
      }
      std::vector<base::IpAddress> of_family;
      for (const base::IpAddress& address : found->second) {
        if (address.family() == family) {
          of_family.push_back(address);
        }
      }
      co_return of_family;
    };
  }

  void start(std::vector<std::string> urls) {
    asio::co_spawn(io_, keep_relay_addresses(std::move(urls), scripted(), watch_, clock_),
                   [this](std::exception_ptr, base::Result<void>) { ended_ = true; });
    run_for(0s);
  }

  void run_for(base::Clock::duration span) {
    for (base::Clock::duration passed{0};; passed += 100ms) {
      io_.restart();
      while (io_.poll() > 0) {
      }
      if (passed >= span) {
        return;
      }
      clock_.advance(100ms);
    }
  }

  // The clock outlives the io_context, whose end destroys a keeper waiting on it.
  base::ManualClock clock_;
  asio::io_context io_;
  std::shared_ptr<base::WatchValue<RelayAddresses>> watch_ =
      std::make_shared<base::WatchValue<RelayAddresses>>();
  std::map<std::string, std::vector<base::IpAddress>> answers_;
  int lookups_ = 0;
  bool ended_ = false;
};

TEST_F(RelayAddressesTest, PublishesLiteralHostsAndSharedAddressesOnceWithoutAsking) {
  answers_ = {{"one.relay.example", {RELAY_B}}, {"two.relay.example", {RELAY_B}}};
  start({"https://[2001:db8::1]:443/", "https://198.51.100.1/", "https://one.relay.example/",
         "https://two.relay.example:8443/", "relay-without-scheme"});
  EXPECT_EQ(watch_->current().value, (RelayAddresses{{RELAY_A, RELAY_B, RELAY_V6}}));
  EXPECT_EQ(lookups_, 4);
  // The next pass comes after 600 s.
  run_for(599s);
  EXPECT_EQ(lookups_, 4);
  run_for(1s);
  EXPECT_EQ(lookups_, 8);
  EXPECT_EQ(watch_->current().version, 1u);
}

TEST_F(RelayAddressesTest, WaitsAMinuteForAHostThatDoesNotResolveAndKeepsOldAddresses) {
  answers_ = {{"good.relay.example", {RELAY_A}}};
  start({"https://good.relay.example/", "https://late.relay.example/"});
  EXPECT_FALSE(watch_->current().value.has_value());
  const int first_pass = lookups_;
  run_for(5s);
  EXPECT_EQ(lookups_, 2 * first_pass);
  run_for(55s);
  EXPECT_EQ(watch_->current().value, (RelayAddresses{{RELAY_A}}));
  // Later passes every 15 s until the host resolves.
  const int at_minute = lookups_;
  run_for(15s);
  EXPECT_EQ(lookups_, at_minute + first_pass);
  answers_["late.relay.example"] = {RELAY_B};
  run_for(15s);
  EXPECT_EQ(watch_->current().value, (RelayAddresses{{RELAY_A, RELAY_B}}));
  // A host that fails later keeps what it had.
  answers_.erase("late.relay.example");
  run_for(600s);
  EXPECT_EQ(watch_->current().value, (RelayAddresses{{RELAY_A, RELAY_B}}));
  watch_.reset();
  run_for(600s);
  EXPECT_TRUE(ended_);
}

} // namespace
} // namespace quorvel::network
