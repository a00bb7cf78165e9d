// Resolving hosts behind the machine with a resolver of the test's: what a peer may reach,
// what the cache and the per-name lock save, and which texts a failure gives.

#include "quorvel/agent/behind/host_resolution.h"

#include "quorvel/ip/packets/exit_destination.h"

#include "../agent_fixture.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IpAddress;
using Addresses = std::vector<IpAddress>;

// `text` must be a valid address, since the parse result is dereferenced unchecked; it is meant
// for literals written in the tests.
IpAddress ip(std::string_view text) {
  return *IpAddress::parse(text);
}

proto::Subnet network(std::string_view text, std::uint8_t length) {
  return {ip(text), length};
}

// A resolver whose answers the test sets, which counts its calls and can hold them until the
// test lets them go.
struct FakeResolver {
  // Guards `held`, and `answers` while a lookup reads it. The tests fill `answers` without the
  // lock, which works only because they do so before their first lookup starts.
  std::mutex mu;
  std::condition_variable opened;
  bool held = false;
  // Atomic because pool threads count while the test thread polls it, without taking `mu`.
  std::atomic<int> calls{0};
  std::map<std::string, base::Result<Addresses>> answers;

  base::Result<Addresses> resolve(const std::string& host) {
    // Counted before the wait, so a test can see that a lookup has begun while it is still held.
    ++calls;
    std::unique_lock lock(mu);
    // The predicate makes the order harmless: a lookup that arrives after release() finds `held`
    // false and goes straight on, without needing the notification.
    opened.wait(lock, [&] { return !held; });
    auto found = answers.find(host);
    return found != answers.end() ? found->second : base::Error("Host not found");
  }
  void hold() {
    const std::lock_guard lock(mu);
    held = true;
  }
  void release() {
    {
      const std::lock_guard lock(mu);
      held = false;
    }
    // Wakes all waiters, since several lookups can be held at once; the test of the fifth lookup
    // holds four.
    opened.notify_all();
  }
};

class HostResolutionTest : public testing::AgentFixture {
protected:
  HostResolutionTest() {
    trust_ = new_trust({}, clock_);
    (void)trust_->set_trust_signed(SignedGrants{});
    resolution_.trust = trust_;
    resolution_.forwarder = std::make_shared<Forwarder>();
    resolution_.audit = audit_;
    // Captures the fixture and runs on pool threads, so the destructor must end all lookups before
    // the members go.
    resolution_.resolver = [this](const std::string& host) {
      return resolver_.resolve(host);
    };
    // Lookups block a thread of this pool and not the loop of `io_`, which must keep running while
    // the resolver is held.
    resolution_.blocking = lookups_pool_.get_executor();
    resolution_.clock = &clock_;
    resolution_.lookups = base::Permits::create(io_.get_executor(), SYSTEM_LOOKUPS);
  }
  ~HostResolutionTest() override {
    // Must come before the join: a lookup still held, such as that of slow.internal, would keep
    // its pool thread waiting and join() would never return.
    resolver_.release();
    lookups_pool_.join();
  }

  // The peer reaches 10.61.0.0/24 on every port and 10.62.0.5 on port 80 only.
  void grant(const crypto::EndpointId& peer) {
    BehindGrant grant;
    grant.networks = {network("10.61.0.0", 24)};
    // The range 80 to 80 on a /32 is one port of one address. The entry in `networks` names no
    // ports and so covers all of them.
    grant.hosts = {{network("10.62.0.5", 32), {{80, 80}}}};
    (void)trust_->set_trust_behind({{peer, std::make_shared<const BehindGrant>(grant)}});
  }

  // Folds three outcomes into one text for comparing: "hung" if the coroutine did not finish, the
  // error's chain text if it failed, otherwise the addresses in order with single spaces between
  // them.
  std::string resolved(std::string host, BehindUse use = {}) {
    auto result = transport::testing::run(
        io_, resolve_behind_host(resolution_, std::move(host), device_key_.id(), use));
    if (!result) {
      return "hung";
    }
    if (!*result) {
      return result->error().chain_text();
    }
    std::string text;
    for (const IpAddress& address : **result) {
      text += (text.empty() ? "" : " ") + address.to_string();
    }
    return text;
  }

  std::shared_ptr<Trust> trust_;
  FakeResolver resolver_;
  // More threads than the four lookups that a test holds at once, so a fifth that got through
  // would reach the resolver and be counted instead of waiting unseen for a thread.
  asio::thread_pool lookups_pool_{8};
  HostResolution resolution_;
};

TEST_F(HostResolutionTest, KeepsOnlyTheAddressesTheRulesAllowInTheResolversOrder) {
  grant(device_key_.id());
  resolver_.answers["db.internal"] =
      Addresses{ip("10.61.0.9"), ip("192.0.2.1"), ip("::ffff:10.61.0.7"),
                ip("10.61.0.9"), ip("127.0.0.1"), ip("10.62.0.5")};
  resolver_.answers["far.internal"] = Addresses{ip("192.0.2.1")};
  EXPECT_EQ(resolved("db.internal"), "10.61.0.9 10.61.0.7 10.62.0.5");
  EXPECT_EQ(resolved("db.internal", {80}), "10.61.0.9 10.61.0.7 10.62.0.5");
  EXPECT_EQ(resolved("db.internal", {81}), "10.61.0.9 10.61.0.7");
  EXPECT_EQ(resolved("far.internal"),
            "no rule lets you use far.internal behind this machine; an admin can allow its "
            "address");
  EXPECT_EQ(resolved("far.internal", {22}),
            "no rule lets you use port 22 of far.internal behind this machine; an admin can "
            "allow its address");
  // A literal is not looked up; the first answer of each name is cached.
  EXPECT_EQ(resolved("10.61.0.3"), "10.61.0.3");
  // Five calls with names made two lookups, one per name. The rules are applied to the cached
  // answer each time, so one entry serves different ports, and a name whose addresses were all
  // refused is cached too.
  EXPECT_EQ(resolver_.calls.load(), 2);
}

TEST_F(HostResolutionTest, TwoPeersAskingOneNameCauseOneLookupAndTheCacheEndsAfterTenSeconds) {
  const crypto::EndpointId other = agent_key_.id();
  BehindGrant grant;
  grant.networks = {network("10.61.0.0", 24)};
  auto shared = std::make_shared<const BehindGrant>(grant);
  (void)trust_->set_trust_behind({{device_key_.id(), shared}, {other, shared}});
  resolver_.answers["db.internal"] = Addresses{ip("10.61.0.9")};
  resolver_.hold();
  std::vector<std::string> answers;
  // The peer is a parameter, so it is copied into the coroutine's frame. The captures are
  // references to locals, so the test has to wait for both answers before it returns.
  auto ask = [&](crypto::EndpointId peer) -> asio::awaitable<void> {
    auto result = co_await resolve_behind_host(resolution_, "db.internal", peer, {});
    answers.push_back(result ? result->front().to_string() : result.error().chain_text());
  };
  transport::testing::spawn(io_.get_executor(), ask(device_key_.id()));
  transport::testing::spawn(io_.get_executor(), ask(other));
  // Lets go only once a lookup is inside the resolver. Whether the second peer then waits for the
  // name or finds the cached answer, the count must stay 1.
  ASSERT_TRUE(run_until([&] { return resolver_.calls.load() == 1; }, 0ms));
  resolver_.release();
  ASSERT_TRUE(run_until([&] { return answers.size() == 2; }, 0ms));
  EXPECT_EQ(answers, (std::vector<std::string>{"10.61.0.9", "10.61.0.9"}));
  EXPECT_EQ(resolver_.calls.load(), 1);
  // Advances by exactly the limit: an answer that old is no longer used, so the next call makes
  // lookup number two.
  clock_.advance(ANSWER_FRESH);
  EXPECT_EQ(resolved("db.internal"), "10.61.0.9");
  EXPECT_EQ(resolver_.calls.load(), 2);
}

// What a failed lookup tells a peer that may use the approved subnets, and one that may not.
TEST_F(HostResolutionTest, FailuresAreToldOnlyToPeersOfTheApprovedSubnets) {
  grant(device_key_.id());
  const std::string refusal =
      "no rule lets you use gone.internal behind this machine; an admin can allow its address";
  // The lookup itself failed, yet this peer reads the same text as for an address outside the
  // rules, and so cannot tell whether the name exists.
  EXPECT_EQ(resolved("gone.internal"), refusal);
  trust_->set_trust_approved({network("10.61.0.0", 24)}, {device_key_.id()});
  EXPECT_EQ(resolved("gone.internal"), "this machine does not find gone.internal: Host not found");

  // Nothing in this test lets the resolver go again, so only the time limit can end the lookup;
  // the fixture's destructor frees the thread.
  resolver_.hold();
  std::optional<std::string> slow;
  auto ask = [&]() -> asio::awaitable<void> {
    auto result = co_await resolve_behind_host(resolution_, "slow.internal", device_key_.id(), {});
    slow = result ? "found" : result.error().chain_text();
  };
  transport::testing::spawn(io_.get_executor(), ask());
  ASSERT_TRUE(run_until([&] { return slow.has_value(); }, 1s));
  EXPECT_EQ(*slow, "this machine did not find slow.internal in time");
}

TEST_F(HostResolutionTest, AFifthLookupOfOnePeerAtOnceIsRefused) {
  grant(device_key_.id());
  trust_->set_trust_approved({network("10.61.0.0", 24)}, {device_key_.id()});
  resolver_.hold();
  std::vector<std::string> answers;
  auto ask = [&](std::string host) -> asio::awaitable<void> {
    auto result = co_await resolve_behind_host(resolution_, host, device_key_.id(), {});
    answers.push_back(result ? "found" : result.error().chain_text());
  };
  for (int i = 0; i < 4; ++i) {
    // Four different names, because calls for one name would share a lookup and not fill the
    // peer's allowance.
    transport::testing::spawn(io_.get_executor(), ask(fmt::format("n{}.internal", i)));
  }
  // All four must be in the resolver before the fifth is asked; otherwise the fifth could take one
  // of the four places.
  ASSERT_TRUE(run_until([&] { return resolver_.calls.load() == 4; }, 0ms));
  transport::testing::spawn(io_.get_executor(), ask("n4.internal"));
  // The other four are held, so the first answer to arrive can only be the fifth's.
  ASSERT_TRUE(run_until([&] { return answers.size() == 1; }, 0ms));
  EXPECT_EQ(answers.front(), "this device looks up too many names at once; try again");
  resolver_.release();
  // Waits for the held four as well, because their coroutines still write to the local `answers`.
  ASSERT_TRUE(run_until([&] { return answers.size() == 5; }, 0ms));
}

TEST_F(HostResolutionTest, AUseIsAuditedOnceAMinutePerOutcome) {
  const base::SocketAddress to{ip("10.61.0.9"), 5432};
  const proto::Outcome ok{proto::Outcome::Ok{"as db.internal"}};
  const proto::Outcome refused{proto::Outcome::Refused{"it stays on this machine"}};
  for (int i = 0; i < 100; ++i) {
    note_behind_use(resolution_, device_key_.id(), "db.internal", to, ok);
  }
  note_behind_use(resolution_, device_key_.id(), "db.internal", to, refused);
  note_behind_use(resolution_, device_key_.id(), "db.internal", {to.ip, 5433}, ok);
  // The 102 calls so far give three events: one for the hundred equal ones, one for the other
  // outcome and one for the other port. After exactly AUDIT_QUIET the first use is recorded again,
  // as the fourth.
  clock_.advance(AUDIT_QUIET);
  note_behind_use(resolution_, device_key_.id(), "db.internal", to, ok);
  using Use = proto::AuditEvent::SubnetUse;
  EXPECT_EQ(
      audit_events<Use>(),
      (std::vector<Use>{
          {to, false, ok}, {to, false, refused}, {{to.ip, 5433}, false, ok}, {to, false, ok}}));
}

TEST(SubnetForwarder, RefusesWhatAPeerMustNotReachThroughTheMachine) {
  Forwarder forwarder;
  forwarder.set_own_networks({network("198.19.16.0", 20)});
  EXPECT_EQ(check_exit_destination(forwarder, ip("198.19.16.7")),
            std::optional<std::string_view>("it belongs to the private network"));
  EXPECT_EQ(check_exit_destination(forwarder, ip("127.0.0.1")),
            proto::reserved_network_reason(ip("127.0.0.1")));
  EXPECT_TRUE(is_this_machine_address(forwarder, ip("10.0.0.1"), ip("10.0.0.1")));
  EXPECT_TRUE(is_this_machine_address(forwarder, ip("10.0.0.1"), ip("127.0.0.2")));
  EXPECT_TRUE(is_this_machine_address(forwarder, ip("fd00::1"), ip("::1")));
  EXPECT_TRUE(is_this_machine_address(forwarder, ip("10.0.0.1"), ip("198.19.16.9")));
  EXPECT_FALSE(is_this_machine_address(forwarder, ip("10.0.0.1"), ip("192.0.2.44")));
  // No reason means the address may be an exit's destination. 5000::1 is refused because it lies
  // outside 2000::/3, the global unicast range; 2001:db8::1 and 3fff::1 lie inside it but are
  // documentation addresses.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> exits = {
      {"192.168.1.10", ip::EXIT_IN_A_LOCAL_NETWORK},
      {"198.51.100.7", ip::EXIT_NOT_ON_THE_INTERNET},
      {"8.8.8.8", std::nullopt},
      {"fd00::1", ip::EXIT_IN_A_LOCAL_NETWORK},
      {"2001:db8::1", ip::EXIT_NOT_ON_THE_INTERNET},
      {"3fff::1", ip::EXIT_NOT_ON_THE_INTERNET},
      {"5000::1", ip::EXIT_NOT_ON_THE_INTERNET},
      {"2606:4700::1", std::nullopt},
  };
  for (const auto& [address, reason] : exits) {
    // Before `::` the name `ip` can only mean the namespace, as functions are ignored there;
    // `ip(address)` calls the helper at the top.
    EXPECT_EQ(ip::exit_destination_problem(ip(address)), reason) << address;
  }
}

} // namespace
} // namespace quorvel::agent
