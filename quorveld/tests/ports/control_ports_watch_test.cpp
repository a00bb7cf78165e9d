/*
 * Runs the task that receives allowed ports from a control plane, against a scripted one on
 * loopback, and checks its effect on the trust and on the cached file. The task opens a watch,
 * which lands in `watches_`; the test answers on the newest one and then runs the loop until the
 * trust shows the change. Loop and assertions share the test's thread, so nothing moves unless a
 * helper runs the loop. Waits on the agent's clock end only when a test advances it.
 */
#include "quorvel/agent/ports/control_ports_watch.h"

#include "quorvel/agent/ports/control_ports.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"
#include "quorvel/mesh/testing/network_watch_double.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A machine's agent and a scripted control plane on loopback: each connection of the network
// protocol is kept with its request, and the test sends the answers. The agent's timers run on
// a manual clock.
class PortsWatch : public ::testing::Test {
protected:
  // The node takes the executors, the clock, the key and the lookup while it is being built, so
  // these members must stay declared before node_.
  PortsWatch()
      : node_{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
              {},
              bind(machine_key_, {}),
              lookup_} {
    control_ = bind(control_key_, {std::string(proto::NETWORK_PROTOCOL)});
    // Makes the control plane findable through the shared lookup, since start_task passes its id
    // with an empty address list.
    mesh::testing::publish_endpoint(*lookup_, control_key_, *control_);
    transport::testing::spawn(io_.get_executor(), mesh::testing::accept_network_watches(
                                                      *control_, control_key_, watches_));
    // The trust starts with ports off, so a test can see that the first list ends this state.
    trust_->set_trust_ports_off();
  }

  void TearDown() override {
    // Everything is closed before the drain, which then reports a failure if any work is still
    // left on the loop.
    transport::testing::run(io_, close_all());
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // The task, its result kept once it ends.
  void start_task() {
    PortsWatchSetup setup{node_,
                          mesh::ControlPlaneAddress{control_key_.id(), {}},
                          trust_,
                          keeper_,
                          state_,
                          &clock_,
                          pool_.get_executor()};
    // The callback runs when the task ends, so an empty `ended_` means it is still going.
    tasks_.spawn("receiving the allowed ports", watch_control_port_rules(std::move(setup)),
                 [this](base::Result<void> result) { ended_ = std::move(result); });
  }

  // Runs the io_context, on this thread, until `done` holds.
  bool run_until(const std::function<bool()>& done) {
    // The limit is measured in real time: the manual clock stands still by itself and could never
    // end a hung test.
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the test hung";
        return false;
      }
      io_.restart();
      // Short slices, so that `done` is asked again about every 5 ms. The restart is needed
      // because a stopped io_context would return at once.
      io_.run_for(5ms);
    }
    return true;
  }

  // Speaks on the newest watch, so after a reconnect the answer goes to the new connection. At
  // least one watch must have been opened before.
  asio::awaitable<void> send_on_last_watch(proto::PortsReply reply) {
    auto sent = co_await proto::send_typed_message(watches_.back().send, reply);
    EXPECT_TRUE(sent) << sent.error().chain_text();
  }

  // Returns once the reply is sent, not once the agent has acted on it; callers wait for the
  // effect with run_until.
  void answer(proto::PortsReply reply) {
    EXPECT_TRUE(transport::testing::run(io_, send_on_last_watch(std::move(reply))));
  }

  static proto::PortsReply grants(std::vector<proto::PortGrant> list) {
    return {proto::PortsReply::Ports{std::move(list)}};
  }

  // Empty when there is no usable file for this control plane; an empty list when the file is
  // there but names no peer.
  std::optional<PeerPorts> cached() const {
    return read_control_ports_file(state_, control_key_.id());
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  base::testing::TempFolder folder_;
  const std::filesystem::path state_ = folder_.path();
  const mesh::DeviceKey machine_key_ = *mesh::DeviceKey::generate();
  const mesh::DeviceKey control_key_ = *mesh::DeviceKey::generate();
  const crypto::EndpointId alice_ = mesh::DeviceKey::generate()->id();
  const crypto::EndpointId bob_ = mesh::DeviceKey::generate()->id();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  mesh::MeshNode node_;
  std::optional<transport::Endpoint> control_;
  std::shared_ptr<Trust> trust_ = std::make_shared<Trust>(TrustedPeers{}, clock_);
  // Works with the same two ids as the task, so a change made to it in a test is one the task can
  // react to.
  std::shared_ptr<mesh::RulesKeeper> keeper_ =
      std::make_shared<mesh::RulesKeeper>(machine_key_.id(), control_key_.id(), pool_);
  base::StopSource tasks_{io_.get_executor()};
  std::vector<mesh::testing::OpenedWatch> watches_;
  // The outer optional tells whether the task has ended, the inner result how.
  std::optional<base::Result<void>> ended_;

private:
  transport::Endpoint bind(const mesh::DeviceKey& key, std::vector<std::string> protocols) {
    return mesh::testing::bind_loopback_endpoint(io_.get_executor(), key, std::move(protocols),
                                                 lookup_);
  }

  asio::awaitable<void> close_all() {
    // The task is stopped first, while both endpoints still exist. The limit of 5 s runs on the
    // system clock, as on the manual one it would never pass.
    co_await tasks_.stop(base::SystemClock::instance(), 5s);
    watches_.clear();
    co_await node_.endpoint.close();
    co_await control_->close();
  }
};

// Follows one task through a first list, a reconnect and a change to unusable signed rules; in
// each state the trust and the cache must agree.
TEST_F(PortsWatch, EachListReachesTheTrustAndTheCacheAcrossReconnectsUntilTheRulesAreSigned) {
  start_task();
  ASSERT_TRUE(run_until([this] { return watches_.size() == 1; }));
  EXPECT_EQ(watches_[0].request, (proto::NetworkRequest{proto::NetworkRequest::Watch{}}));
  // Ports closed until the first list; a peer with no ports is not kept.
  EXPECT_TRUE(trust_->peer_ports(alice_).empty());
  // The ranges are sent out of order and bob has none: the trust and the cache must hold 22 before
  // 80-81, and no entry for bob.
  answer(grants({{alice_, {{80, 81}, {22, 22}}}, {bob_, {}}}));
  const proto::PortRanges alices{{22, 22}, {80, 81}};
  ASSERT_TRUE(run_until([&] { return trust_->peer_ports(alice_) == alices; }));
  EXPECT_FALSE(trust_->is_ports_off());
  EXPECT_EQ(cached(), (PeerPorts{{alice_, alices}}));

  // The control plane ends the watch: the list stays in force, and the next connection's
  // first list replaces it.
  watches_[0].connection.close(0, "done");
  // The wait before reconnecting runs on the manual clock, so the condition itself moves it on by
  // a second each time it is asked. With the clock still, the second watch would not open.
  ASSERT_TRUE(run_until([this] {
    clock_.advance(1s);
    return watches_.size() == 2;
  }));
  // Checked before the second watch is answered: losing the connection alone takes no ports away.
  EXPECT_EQ(trust_->peer_ports(alice_), alices);
  answer(grants({{bob_, {{443, 443}}}}));
  ASSERT_TRUE(run_until([this] { return !trust_->peer_ports(bob_).empty(); }));
  // The new list names only bob, and alice loses her ports: a list replaces the one before and is
  // not merged into it.
  EXPECT_TRUE(trust_->peer_ports(alice_).empty());
  EXPECT_EQ(cached(), (PeerPorts{{bob_, {{443, 443}}}}));

  // Signed rules that this machine cannot use leave nobody a port of the control plane's.
  keeper_->change_state(
      [](mesh::KeeperState& state) { state.load_problem = "the saved rules are damaged"; });
  // Changing the keeper's state and signalling the change are separate calls; the task is waited
  // for only after both.
  keeper_->signal_change();
  ASSERT_TRUE(run_until([this] { return trust_->peer_ports(bob_).empty(); }));
  // The cache is emptied, not deleted: reading it gives an empty list. The task goes on as well,
  // unlike after the refusal in the next test.
  EXPECT_EQ(cached(), PeerPorts{});
  EXPECT_FALSE(ended_);
}

TEST_F(PortsWatch, ARefusalNotEnrolledEmptiesTheListDeletesTheCacheAndEnds) {
  // Cache and trust both start with a port for alice, so that clearing them is a visible change
  // and not the starting state.
  ASSERT_TRUE(write_control_ports_file(state_, control_key_.id(), {{alice_, {{22, 22}}}}));
  trust_->set_trust_control_ports({{alice_, {{22, 22}}}});
  start_task();
  ASSERT_TRUE(run_until([this] { return watches_.size() == 1; }));
  answer({proto::PortsReply::Refused{
      {proto::ControlErrorCode::NotEnrolled, "this device is not enrolled"}}});
  // Waits for the end of the task itself, so the checks below see its final state.
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  // Without signed rules that list this machine, nobody will ever give it a list again.
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();
  EXPECT_TRUE(trust_->peer_ports(alice_).empty());
  // The file must be gone altogether, which an empty result of `cached()` could not tell from a
  // file that cannot be used.
  EXPECT_FALSE(std::filesystem::exists(state_ / CONTROL_PORTS_FILE));
}

} // namespace
} // namespace quorvel::agent
