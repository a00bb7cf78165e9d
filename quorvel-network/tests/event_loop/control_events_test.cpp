// The reactions of the service's event loop on a state folder: a removal that the signed rules
// kept here do not confirm keeps the membership and starts one recheck at a time, whether or
// not the private network runs; one that they confirm, or that finds no rules, forgets it; a
// relay change reads the membership file again and keeps the old one when it cannot.

#include "quorvel/network/event_loop/control_events.h"
#include "quorvel/network/service/service_state.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Which rules the state folder keeps.
enum class Rules { None, ListingThisDevice, WithoutThisDevice };

class ControlEventsTest : public ::testing::Test {
protected:
  void SetUp() override { prepare(); }

  // A member of "office" whose network is off, with an exit chosen and HTTPS trusted.
  void prepare() {
    const crypto::Ed25519SecretKey control = crypto::Ed25519SecretKey::generate().value();
    membership_.control = crypto::EndpointId(control.public_key()).to_string();
    membership_.network = "office";
    membership_.name = "den-network";
    std::ofstream(dir() / "control.toml") << mesh::membership_toml(membership_);
    device_ = mesh::load_or_create_device_key(dir()).value().id();
    ASSERT_TRUE(save_exit_settings(dir(), ExitSettings{ExitChoice{ExitChoice::Any{}}, true, true}));
    std::ofstream(dir() / "trust-https").flush();
    RunOptions options;
    options.state_dir = dir();
    state_ = std::make_unique<ServiceState>(
        read_service_state(options, ServiceRuntime{io_.get_executor(), &pool_}));
    state_->membership = membership_;
    state_->events = std::make_shared<ControlEvents>(io_.get_executor(), EVENT_ROOM);
  }

  void keep_rules(Rules rules) {
    if (rules == Rules::None) {
      return;
    }
    const mesh::testing::DeviceKeys admin = mesh::testing::device_keys(1);
    const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
    mesh::Document document = mesh::testing::network_of(admins, 1, true);
    if (rules == Rules::ListingThisDevice) {
      document.devices[1].id = device_;
    }
    mesh::testing::RulesChainBuilder chain;
    chain.add(document, admin, 1'700'000'000'000);
    auto known = mesh::check_first_rules_version(chain.state());
    ASSERT_TRUE(known) << known.error().chain_text();
    mesh::KeeperState held;
    held.known = std::make_shared<const mesh::Known>(std::move(*known));
    held.network_name = {'o', 'f', 'f', 'i', 'c', 'e'};
    const crypto::EndpointId control = mesh::parse_endpoint_id(membership_.control).value();
    ASSERT_TRUE(mesh::write_rules_log_file(dir(), mesh::RULES_LOG_FILE_NAME,
                                           mesh::rules_log_record(control, held)));
  }

  void react(ControlEvent event) {
    auto reacting = [this, event]() -> asio::awaitable<bool> {
      co_await react_to_event(*state_, event, recheck_);
      co_return true;
    };
    EXPECT_EQ(transport::testing::run(io_, reacting()), std::optional<bool>(true));
  }

  fs::path dir() const { return folder_.path(); }

  base::testing::TempFolder folder_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  mesh::Membership membership_;
  crypto::EndpointId device_;
  std::unique_ptr<ServiceState> state_;
  // What the rechecks were given, and how many of them ended.
  std::vector<mesh::Membership> rechecked_;
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
  RecheckTask recheck_ =
      [this](fs::path, mesh::Membership membership,
             std::shared_ptr<ControlEvents>) -> asio::awaitable<base::Result<void>> {
    rechecked_.push_back(membership);
    auto ended = ended_;
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    ++*ended;
    co_return base::Result<void>();
  };
};

TEST_F(ControlEventsTest, ARemovalTheKeptRulesDoNotConfirmKeepsTheMembershipWhileOff) {
  keep_rules(Rules::ListingThisDevice);
  ASSERT_FALSE(state_->network);
  react(ControlEvent::RemovedFromNetwork);
  EXPECT_EQ(state_->membership, std::optional<mesh::Membership>(membership_));
  EXPECT_TRUE(fs::exists(dir() / "device.key"));
  EXPECT_TRUE(fs::exists(dir() / "control.toml"));
  EXPECT_EQ(state_->problem,
            std::optional<std::string>("an admin removed this computer's network service from the "
                                       "network"));
  // The exit stays as chosen: nothing is released for a removal that may be taken back.
  EXPECT_EQ(state_->exit->current().value.choice, ExitChoice{ExitChoice::Any{}});
  ASSERT_EQ(rechecked_.size(), 1u);
  EXPECT_EQ(rechecked_[0], membership_);
  EXPECT_TRUE(state_->recheck);

  // A second removal ends the first recheck before it starts its own.
  react(ControlEvent::RemovedFromNetwork);
  EXPECT_EQ(rechecked_.size(), 2u);
  EXPECT_EQ(ended_->load(), 1);
  EXPECT_TRUE(state_->recheck);
}

TEST_F(ControlEventsTest, ARemovalWithoutRulesThatListTheDeviceForgetsTheMembership) {
  for (Rules rules : {Rules::WithoutThisDevice, Rules::None}) {
    SCOPED_TRACE(static_cast<int>(rules));
    fs::remove_all(dir());
    fs::create_directories(dir());
    prepare();
    keep_rules(rules);
    react(ControlEvent::RemovedFromNetwork);
    EXPECT_EQ(state_->membership, std::nullopt);
    for (const char* gone : {"device.key", "control.toml", "signed_rules", "trust-https"}) {
      EXPECT_FALSE(fs::exists(dir() / gone)) << gone;
    }
    EXPECT_FALSE(state_->trust_https->current().value);
    // The exit is off, saved and published; the kill switch stays recorded until the network
    // helper says it is released.
    EXPECT_EQ(state_->exit->current().value, (ExitSettings{ExitChoice{}, true, true}));
    EXPECT_EQ(read_exit_settings(dir()), (ExitSettings{ExitChoice{}, true, true}));
    EXPECT_EQ(state_->problem, std::optional<std::string>(
                                   "an admin removed this computer's network service from the "
                                   "network"));
    EXPECT_TRUE(rechecked_.empty());
    EXPECT_FALSE(state_->recheck);
  }
}

TEST_F(ControlEventsTest, ARelayChangeReadsTheMembershipAgainOrKeepsTheOldOne) {
  // Off by the person's choice, so that turning on again starts nothing here.
  state_->wanted_on = false;
  mesh::Membership moved = membership_;
  moved.relays = {"https://relay.example.com"};
  std::ofstream(dir() / "control.toml") << mesh::membership_toml(moved);
  react(ControlEvent::RelaysChanged);
  EXPECT_EQ(state_->membership, std::optional<mesh::Membership>(moved));

  std::ofstream(dir() / "control.toml") << "control = 3\n";
  react(ControlEvent::RelaysChanged);
  EXPECT_EQ(state_->membership, std::optional<mesh::Membership>(moved));
}

} // namespace
} // namespace quorvel::network
