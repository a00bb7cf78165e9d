// The machine's handler of `quorvel/trust/1` behind a router on loopback: its connection
// limits for members and strangers, one exchange per device at a time, the post-quantum admission
// and the time limit.

#include "quorvel/agent/trust/rules_handler.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_comparison.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::TrustReply;
using proto::TrustRequest;

// The fixture sets up one machine (keeper with known rules, endpoint, router with the handler) and
// lets a test dial it with as many devices as it likes. Both ends of a connection share `io_`,
// which runs only inside `run`, `closed` and `settle`, so nothing on the machine's side moves
// between two lines of a test unless one of these helpers is called.
class RulesHandlerTest : public ::testing::Test {
protected:
  // The order matters: the keeper gets its rules first, then the machine's endpoint is bound, and
  // last the router starts to hand connections to the handler. A connection therefore never meets
  // a keeper without rules.
  RulesHandlerTest() {
    // The rules know the admin's laptop and the post-quantum key it derives.
    const mesh::testing::DeviceKeys admin = mesh::device_signing_keys(laptop_).value();
    // Holds plain pointers, so `admin` has to stay alive for as long as this list is used.
    const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
    mesh::testing::RulesChainBuilder chain;
    chain.add(mesh::testing::network_of(admins, 1, true), admin, 1'700'000'000'000);
    auto known = mesh::check_first_rules_version(chain.state());
    EXPECT_TRUE(known) << known.error().chain_text();
    // The lambda moves the value out of `known`, so it can supply the rules just once; `known`
    // must not be read afterwards.
    keeper_->change_state([&known](mesh::KeeperState& state) {
      state.known = std::make_shared<const mesh::Known>(std::move(*known));
    });

    // The machine's endpoint names the trust protocol because it accepts it. The devices in
    // `connect` bind with an empty list, since they only dial.
    auto endpoint = transport::Endpoint::bind(
        io_.get_executor(), *machine_key_.transport_key(),
        transport::testing::loopback_config({std::string(proto::TRUST_PROTOCOL)}));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    machine_.emplace(std::move(*endpoint));
    // The handler gets the manual clock while the router below gets the system clock. Moving
    // `clock_` on therefore reaches the handler's time limits and leaves the router's own timing
    // to real time.
    auto handler = std::make_shared<Rules>(
        RulesSetup{keeper_, machine_key_, RulesExchangeMemory::create(RULES_EXCHANGE_MEMORY),
                   &clock_},
        io_.get_executor());
    router_.emplace(transport::Router::spawn(io_.get_executor(), *machine_,
                                             {{std::string(proto::TRUST_PROTOCOL), handler}},
                                             base::SystemClock::instance()));
  }

  // Shutdown and closing are coroutines on `io_`, so they have to be run here, while the members
  // still exist. The router goes first, with up to 2000 ms, because it works on the endpoint that
  // `close_all` closes after it.
  ~RulesHandlerTest() override {
    transport::testing::run(io_, router_->shutdown(std::chrono::milliseconds(2000)));
    transport::testing::run(io_, close_all());
  }

  // Closes the devices one after the other and the machine last, so each device's close is still
  // met by a live endpoint.
  asio::awaitable<void> close_all() {
    for (transport::Endpoint& device : devices_) {
      co_await device.close();
    }
    co_await machine_->close();
  }

  // A connection of `device` from an endpoint of its own; `prove` sends its post-quantum proof.
  base::Result<transport::Connection> connect(const mesh::DeviceKey& device, bool prove = true) {
    // Each call binds a new endpoint, even for a device that already has one. Two calls with the
    // same key thus give two separate connections of one device, which the tests for one exchange
    // at a time rely on.
    auto endpoint = transport::Endpoint::bind(io_.get_executor(), *device.transport_key(),
                                              transport::testing::loopback_config({}));
    if (!endpoint) {
      return std::move(endpoint.error());
    }
    // Kept in the fixture so that the endpoint outlives this call; the destructor closes it.
    // Without this the returned connection would depend on a local that is gone.
    devices_.push_back(*endpoint);
    // Two layers of failure come back: an empty optional when the coroutine did not finish in
    // time, and inside it the result of the dial itself.
    auto pair = transport::testing::run(
        io_, dial(*endpoint, prove ? std::optional<mesh::DeviceKey>(device) : std::nullopt));
    if (!pair) {
      return base::Error("connecting hung");
    }
    return std::move(*pair);
  }

  // Takes its arguments by value, so they live in the coroutine's frame and stay valid across each
  // `co_await`.
  asio::awaitable<base::Result<transport::Connection>> dial(transport::Endpoint from,
                                                            std::optional<mesh::DeviceKey> prover) {
    // A named local rather than a temporary, so the list lives in the frame until the connection
    // is made.
    std::vector<std::string> protocols = {std::string(proto::TRUST_PROTOCOL)};
    auto connection =
        co_await from.connect(machine_key_.id(), machine_->local_addresses(), protocols);
    // The proof's own result is dropped on purpose of the callers: a machine that turns the
    // connection away may close it during the proof, and the test still needs the connection to
    // read its close reason.
    if (connection && prover) {
      auto proving = mesh::exchange_pq_proof(*connection, *prover, clock_);
      (void)co_await std::move(proving);
    }
    co_return connection;
  }

  // Asks the `Versions` question and runs `io_` until the answer is there. Success means that some
  // reply arrived; whether it is `Refused` or `State` is for the caller to check.
  base::Result<TrustReply> ask(transport::Connection& connection) {
    auto reply = transport::testing::run(
        io_, mesh::send_trust_request(connection, TrustRequest{TrustRequest::Versions{}}));
    if (!reply) {
      return base::Error("the question hung");
    }
    return std::move(*reply);
  }

  // How `connection` was closed, the manual clock moving on by `step` whenever nothing is left
  // to do; none when it stays open that long.
  std::optional<transport::CloseReason> closed(const transport::Connection& connection,
                                               base::Clock::duration step = {},
                                               std::chrono::milliseconds wall = 3000ms) {
    // The limit is real time, independent of the manual clock, so a connection that is never
    // closed ends the loop instead of hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + wall;
    io_.restart();
    while (!connection.close_reason() && std::chrono::steady_clock::now() < give_up) {
      // The clock moves only after 20 ms without a handler to run, so traffic under way is dealt
      // with before time passes. Within the default 3000 ms there are at most about 150 such
      // turns: a step of 1 s gives up to some 150 s of manual time, a step of 5 s up to 750 s.
      // With the default step of zero the manual clock stands still.
      if (io_.run_one_for(std::chrono::milliseconds(20)) == 0) {
        clock_.advance(step);
      }
      // An io_context that ran out of work stays stopped, and later calls would return at once
      // without running anything.
      io_.restart();
    }
    return connection.close_reason();
  }

  // Lets what is under way on loopback arrive.
  void settle() {
    // Runs for the whole 300 ms even if nothing happens, since there is no event to wait for. The
    // manual clock is not touched, so no time limit on it can end meanwhile.
    const auto until = std::chrono::steady_clock::now() + QUIET;
    io_.restart();
    while (std::chrono::steady_clock::now() < until) {
      io_.run_one_for(std::chrono::milliseconds(20));
      io_.restart();
    }
  }

  static constexpr std::chrono::milliseconds QUIET = 300ms;

  // Declared first and so destroyed last, after the router, endpoints and keeper that use it. The
  // same order keeps `files_`, `clock_` and `machine_key_` ready before the keeper's initializer
  // and the handler need them.
  asio::io_context io_;
  asio::thread_pool files_{1};
  base::ManualClock clock_;
  // Generated anew for each test, so a keeper opened under this machine's id does not meet the
  // state another test left behind.
  const mesh::DeviceKey machine_key_ = mesh::DeviceKey::generate().value();
  const mesh::DeviceKey laptop_ = mesh::DeviceKey::generate().value();
  // In the process's table, where the admission looks up the peers' keys.
  std::shared_ptr<mesh::RulesKeeper> keeper_ =
      mesh::open_rules_keeper(machine_key_.id(), mesh::DeviceKey::generate().value().id(), files_);
  // Optional because both are built in the constructor's body, after the keeper has its rules. The
  // router is declared after the endpoint it serves and so is destroyed before it.
  std::optional<transport::Endpoint> machine_;
  std::optional<transport::Router> router_;
  std::vector<transport::Endpoint> devices_;
};

TEST_F(RulesHandlerTest, ADeviceHasOneExchangeAtATime) {
  const mesh::DeviceKey device = mesh::DeviceKey::generate().value();
  base::Result<transport::Connection> first = connect(device);
  ASSERT_TRUE(first) << first.error().chain_text();
  // Served, though no member: only the exchange tells members and strangers apart.
  base::Result<TrustReply> refused = ask(*first);
  ASSERT_TRUE(refused) << refused.error().chain_text();
  // `Refused` is an answer inside the exchange, not a closed connection. It shows that the device
  // got past the connection limits.
  EXPECT_TRUE(std::holds_alternative<TrustReply::Refused>(refused->value));

  // The second round shows that turning a repeat away does not clear the mark of the exchange
  // still open: if it did, the second attempt would be served.
  for (int i = 0; i < 2; ++i) {
    base::Result<transport::Connection> again = connect(device);
    ASSERT_TRUE(again) << again.error().chain_text();
    const std::optional<transport::CloseReason> reason = closed(*again);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, proto::CLOSE_TOO_MANY_CONNECTIONS.code);
    EXPECT_EQ(reason->reason, proto::CLOSE_TOO_MANY_CONNECTIONS.reason);
  }
  // The repeats were turned away at the cost of themselves; the older connection stays.
  EXPECT_FALSE(first->close_reason());

  // The first exchange ends: the device's next connection is served.
  first->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  // The close has to reach the machine before the device dials again. Without the pause the new
  // connection could arrive while the old one still counts, and be refused as a repeat.
  settle();
  base::Result<transport::Connection> next = connect(device);
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_TRUE(ask(*next));
}

TEST_F(RulesHandlerTest, StrangersHaveTheirOwnSmallerPool) {
  std::vector<transport::Connection> strangers;
  // Every stranger gets a key of its own. Reusing one would run into the limit of one exchange per
  // device, which closes with the same code, and the test would not measure the pool.
  for (std::size_t i = 0; i < STRANGER_CONNECTIONS; ++i) {
    base::Result<transport::Connection> connection = connect(mesh::DeviceKey::generate().value());
    ASSERT_TRUE(connection) << connection.error().chain_text();
    strangers.push_back(*connection);
  }
  // Watching the last one is enough to catch a pool that is too small, as it takes the last place.
  // The call returns none after 300 ms if the connection is still open.
  ASSERT_FALSE(closed(strangers.back(), {}, QUIET));

  base::Result<transport::Connection> one_more = connect(mesh::DeviceKey::generate().value());
  ASSERT_TRUE(one_more) << one_more.error().chain_text();
  const std::optional<transport::CloseReason> reason = closed(*one_more);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, proto::CLOSE_TOO_MANY_CONNECTIONS.code);

  // A member draws on its own pool.
  base::Result<transport::Connection> member = connect(laptop_);
  ASSERT_TRUE(member) << member.error().chain_text();
  const base::Result<TrustReply> answer = ask(*member);
  ASSERT_TRUE(answer) << answer.error().chain_text();
  // `State` instead of `Refused` shows that the laptop was recognised as a member while the
  // strangers' pool was full.
  EXPECT_TRUE(std::holds_alternative<TrustReply::State>(answer->value));
}

TEST_F(RulesHandlerTest, MembersHaveTheirOwnPoolOf256) {
  // The rules also hold one machine more than the members' pool has room for.
  const mesh::testing::DeviceKeys admin = mesh::device_signing_keys(laptop_).value();
  const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
  mesh::Document document = mesh::testing::network_of(admins, MEMBER_CONNECTIONS + 1, true);
  std::vector<mesh::DeviceKey> machines;
  // Runs up to and including MEMBER_CONNECTIONS, so for a pool of 256 there are 257 keys: 256 to
  // fill it and the last one to exceed it.
  for (std::size_t i = 0; i <= MEMBER_CONNECTIONS; ++i) {
    machines.push_back(mesh::DeviceKey::generate().value());
    // The document lists the admins' devices first. With one admin, machine 0 goes to
    // `devices[1]`, machine 1 to `devices[2]` and so on. The ids have to be in place before the
    // chain signs the document below.
    document.devices[admins.size() + i].id = machines.back().id();
  }
  mesh::testing::RulesChainBuilder chain;
  chain.add(document, admin, 1'700'000'000'000);
  auto known = mesh::check_first_rules_version(chain.state());
  ASSERT_TRUE(known) << known.error().chain_text();
  // Replaces the rules set by the fixture's constructor while the router is already running;
  // connections made from here on are judged by the new ones.
  keeper_->change_state([&known](mesh::KeeperState& state) {
    state.known = std::make_shared<const mesh::Known>(std::move(*known));
  });

  std::vector<transport::Connection> members;
  // Stops one short of the list, leaving `machines.back()` unconnected for the overflow.
  for (std::size_t i = 0; i < MEMBER_CONNECTIONS; ++i) {
    base::Result<transport::Connection> connection = connect(machines[i]);
    ASSERT_TRUE(connection) << connection.error().chain_text();
    members.push_back(*connection);
  }
  const base::Result<TrustReply> last = ask(members.back());
  ASSERT_TRUE(last) << last.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<TrustReply::State>(last->value));

  // This machine is in the rules and has no other connection, so a full members' pool is the
  // reason left for the refusal.
  base::Result<transport::Connection> one_more = connect(machines.back());
  ASSERT_TRUE(one_more) << one_more.error().chain_text();
  const std::optional<transport::CloseReason> reason = closed(*one_more);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, proto::CLOSE_TOO_MANY_CONNECTIONS.code);
  // A newcomer must not push out a member that already holds a place.
  for (const transport::Connection& member : members) {
    EXPECT_FALSE(member.close_reason());
  }

  // A stranger draws on its own pool, and a member's place goes back when it leaves.
  base::Result<transport::Connection> stranger = connect(mesh::DeviceKey::generate().value());
  ASSERT_TRUE(stranger) << stranger.error().chain_text();
  EXPECT_TRUE(ask(*stranger));
  // Frees exactly one place. The machine that was refused above then gets it, and its `State`
  // answer shows that the refusal left no lasting mark on that device.
  members.front().close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  settle();
  base::Result<transport::Connection> again = connect(machines.back());
  ASSERT_TRUE(again) << again.error().chain_text();
  const base::Result<TrustReply> served = ask(*again);
  ASSERT_TRUE(served) << served.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<TrustReply::State>(served->value));
}

TEST_F(RulesHandlerTest, AMemberWithoutItsProofIsCutOffAndAnIdleOneAfterTheTimeLimit) {
  base::Result<transport::Connection> unproved = connect(laptop_, false);
  ASSERT_TRUE(unproved) << unproved.error().chain_text();
  // The clock moves 1 s per idle turn, so the wait for the missing proof runs out in manual time
  // and the test need not sit through it.
  const std::optional<transport::CloseReason> refused = closed(*unproved, 1s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, proto::CLOSE_NO_PQ_PROOF.code);
  EXPECT_EQ(refused->reason, proto::CLOSE_NO_PQ_PROOF.reason);

  // Its permit and mark went back with it.
  base::Result<transport::Connection> idle = connect(laptop_);
  ASSERT_TRUE(idle) << idle.error().chain_text();
  // With the clock standing still the proved connection stays open, so the close that follows is
  // due to time passing and not to the admission.
  EXPECT_FALSE(closed(*idle, {}, QUIET));
  const std::optional<transport::CloseReason> timed_out = closed(*idle, 5s);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->code, proto::CLOSE_IDLE.code);
  EXPECT_EQ(timed_out->reason, proto::CLOSE_IDLE.reason);

  // The third connection of the same laptop. It can be served only if both closes before it
  // released the device's mark.
  base::Result<transport::Connection> next = connect(laptop_);
  ASSERT_TRUE(next) << next.error().chain_text();
  EXPECT_TRUE(ask(*next));
}

} // namespace
} // namespace quorvel::agent
