// The DNS settings watch against a scripted control plane on loopback, with the node's timers
// on a manual clock.

#include "quorvel/mesh/dns/watch/dns_settings_watch.h"

#include "quorvel/mesh/rules/dns_revision.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include "../../machine_fixture.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::DnsReply;
using proto::DnsState;

DnsState state_of(std::uint64_t revision, std::string search = "corp.example") {
  proto::DnsSettings settings;
  settings.search = {std::move(search)};
  return DnsState{revision, settings};
}

DnsReply refusal(proto::ControlErrorCode code) {
  return DnsReply{DnsReply::Refused{proto::ControlError{code, "no"}}};
}

class DnsSettingsWatchTest : public testing::MachineFixture {
protected:
  void SetUp() override {
    start_machine({std::string(proto::DNS_SETTINGS_PROTOCOL)},
                  [this](transport::Connection connection) { return serve(connection); });
  }
  void TearDown() override {
    stop_serving_ = true;
    transport::testing::run(io_, tasks_.stop(base::SystemClock::instance(), 5s));
    MachineFixture::TearDown();
  }

  void start(std::optional<fs::path> folder) {
    DnsSettingsWatch watch = start_network_dns_watch(node_, machine_key_.id(), folder, keeper_);
    settings_ = watch.settings;
    tasks_.spawn("dns settings watch", std::move(watch.task),
                 [this](base::Result<void>) { ended_ = true; });
  }

  // Runs the io_context in real time until `holds` says yes, within a bound only a hung test
  // reaches.
  template <class Holds> bool run_until(Holds holds, std::chrono::milliseconds most = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!holds() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) {
        io_.restart();
      }
      io_.run_for(5ms);
    }
    return holds();
  }

  DnsState published() const { return settings_->current().value; }
  std::uint64_t version() const { return settings_->current().version; }

  void write_stored(const crypto::EndpointId& control, const DnsState& state) {
    auto bytes = network_dns_bytes(control, state);
    ASSERT_TRUE(bytes);
    std::ofstream(folder_.path() / "network_dns", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
  }

  base::testing::TempFolder folder_;
  std::shared_ptr<RulesKeeper> keeper_ =
      std::make_shared<RulesKeeper>(device_key_.id(), machine_key_.id(), pool_);
  base::StopSource tasks_{io_.get_executor()};
  std::shared_ptr<DnsSettingsChannel> settings_;
  bool ended_ = false;
  // What the control plane sends next on the open watch, and each watch's request in hex.
  std::deque<DnsReply> script_;
  std::vector<std::string> requests_;
  bool stop_serving_ = false;

private:
  asio::awaitable<void> serve(transport::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    auto halves = std::move(*stream).split();
    requests_.push_back(base::to_hex(co_await testing::read_to_end(halves.second)));
    while (!stop_serving_) {
      if (script_.empty()) {
        (void)co_await base::SystemClock::instance().wait_for(2ms);
        continue;
      }
      DnsReply reply = std::move(script_.front());
      script_.pop_front();
      const bool refused = std::holds_alternative<DnsReply::Refused>(reply.value);
      if (!co_await proto::send_typed_message(halves.first, reply) || refused) {
        break;
      }
    }
    (void)co_await halves.first.finish();
  }
};

TEST_F(DnsSettingsWatchTest, PublishesAndStoresTheControlPlanesSettingsOnlyWhenTheyChange) {
  write_stored(machine_key_.id(), state_of(7));
  start(folder_.path());
  // The stored copy is there before the control plane says anything.
  EXPECT_EQ(published(), state_of(7));

  ASSERT_TRUE(run_until([&] { return requests_.size() == 1; }));
  EXPECT_EQ(requests_[0], "0000000102");
  script_.push_back(DnsReply{DnsReply::State{state_of(8)}});
  ASSERT_TRUE(run_until([&] { return published() == state_of(8); }));
  EXPECT_EQ(read_network_dns_file(folder_.path(), machine_key_.id()), state_of(8));
  const std::uint64_t at_eight = version();

  // An equal reply wakes nobody and writes nothing; the next change does both.
  fs::remove(folder_.path() / "network_dns");
  script_.push_back(DnsReply{DnsReply::State{state_of(8)}});
  ASSERT_TRUE(run_until([&] { return script_.empty(); }));
  run_until([] { return false; }, 100ms);
  EXPECT_FALSE(fs::exists(folder_.path() / "network_dns"));
  script_.push_back(DnsReply{DnsReply::State{state_of(9)}});
  ASSERT_TRUE(run_until([&] { return published() == state_of(9); }));
  EXPECT_EQ(version(), at_eight + 1);
  EXPECT_EQ(read_network_dns_file(folder_.path(), machine_key_.id()), state_of(9));
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(DnsSettingsWatchTest, SignedRulesWinAndRulesKnownSignedWithoutAViewPublishNothing) {
  auto known = std::make_shared<Known>();
  known->document.dns.search = {"signed.example"};
  keeper_->change_state([&](KeeperState& state) { state.known = known; });
  // Another control plane's copy is no start either.
  write_stored(node_.endpoint.id(), state_of(7));
  start(folder_.path());
  EXPECT_EQ(published(), hash_dns_settings(known->document.dns));
  EXPECT_NE(published().revision, 0u);

  ASSERT_TRUE(run_until([&] { return requests_.size() == 1; }));
  script_.push_back(DnsReply{DnsReply::State{state_of(8)}});
  ASSERT_TRUE(run_until([&] { return script_.empty(); }));
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(published(), hash_dns_settings(known->document.dns));

  // Signed, but the rules are not at hand: nothing of the control plane counts.
  keeper_->change_state([&](KeeperState& state) {
    state.known = nullptr;
    state.load_problem = "damaged";
  });
  keeper_->signal_change();
  ASSERT_TRUE(run_until([&] { return published() == DnsState{}; }));
  // Not signed any more: the control plane's last settings.
  keeper_->change_state([&](KeeperState& state) { state.load_problem.reset(); });
  keeper_->signal_change();
  ASSERT_TRUE(run_until([&] { return published() == state_of(8); }));
}

TEST_F(DnsSettingsWatchTest, NotEnrolledForgetsTheSettingsAndEndsTheWatch) {
  write_stored(machine_key_.id(), state_of(7));
  start(folder_.path());
  script_.push_back(refusal(proto::ControlErrorCode::NotEnrolled));
  ASSERT_TRUE(run_until([&] { return ended_; }));
  EXPECT_EQ(published(), DnsState{});
  EXPECT_FALSE(fs::exists(folder_.path() / "network_dns"));
  clock_.advance(60s);
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(DnsSettingsWatchTest, AnotherRefusalIsRetriedAfterTheBackOff) {
  start(std::nullopt);
  script_.push_back(refusal(proto::ControlErrorCode::Forbidden));
  ASSERT_TRUE(run_until([&] { return requests_.size() == 1 && script_.empty(); }));
  run_until([] { return false; }, 100ms);
  clock_.advance(499ms);
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(requests_.size(), 1u);
  clock_.advance(1ms);
  ASSERT_TRUE(run_until([&] { return requests_.size() == 2; }));
  EXPECT_FALSE(ended_);
  EXPECT_EQ(published(), DnsState{});
}

TEST(NetworkDnsFile, HoldsTheControlPlanesIdThenTheStateAndNothingElse) {
  const crypto::EndpointId ours(crypto::EndpointId::Array{1});
  const crypto::EndpointId theirs(crypto::EndpointId::Array{2});
  const auto bytes = network_dns_bytes(ours, state_of(5));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::Bytes(bytes->begin(), bytes->begin() + 32),
            base::Bytes(ours.bytes().begin(), ours.bytes().end()));
  EXPECT_EQ(base::Bytes(bytes->begin() + 32, bytes->end()), *proto::encode(state_of(5)));

  EXPECT_EQ(read_network_dns_bytes(*bytes, ours), state_of(5));
  EXPECT_EQ(read_network_dns_bytes(*bytes, theirs), std::nullopt);
  base::Bytes longer = *bytes;
  longer.push_back(0);
  EXPECT_EQ(read_network_dns_bytes(longer, ours), std::nullopt);
  // Cut inside the id or the revision (the settings' newer part may end early on purpose).
  for (std::size_t cut = 0; cut <= 32; ++cut) {
    EXPECT_EQ(read_network_dns_bytes(base::ByteView(bytes->data(), cut), ours), std::nullopt);
  }
}

} // namespace
} // namespace quorvel::mesh
