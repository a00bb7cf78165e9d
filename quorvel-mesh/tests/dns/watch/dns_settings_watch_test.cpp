// The DNS settings watch against a scripted control plane on loopback, with the node's timers
// on a manual clock.

#include "quorvel/mesh/dns/watch/dns_settings_watch.h"

#include "quorvel/mesh/rules/dns_revision.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "../../scripted_watch_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::DnsReply;
using proto::DnsState;

// The search list is the same by default, so two states made with different numbers differ in
// their revision alone.
DnsState state_of(std::uint64_t revision, std::string search = "corp.example") {
  proto::DnsSettings settings;
  settings.search = {std::move(search)};
  return DnsState{revision, settings};
}

DnsReply refusal(proto::ControlErrorCode code) {
  return DnsReply{DnsReply::Refused{proto::ControlError{code, "no"}}};
}

class DnsSettingsWatchTest : public testing::ScriptedWatchFixture<DnsReply, DnsState> {
protected:
  void SetUp() override { serve_watches(proto::DNS_SETTINGS_PROTOCOL); }

  // The watch follows the control plane machine_key_.id(), so a stored copy counts only if
  // write_stored was given that same id. The folder is optional; without one there is no stored
  // copy to begin from.
  void start(std::optional<fs::path> folder) {
    DnsSettingsWatch watch = start_network_dns_watch(node_, machine_key_.id(), folder, keeper_);
    run_watch("dns settings watch", watch.settings, std::move(watch.task));
  }

  // Leaves the file an earlier run would have left. Call it before start(), because the watch
  // publishes the stored copy as its first settings.
  void write_stored(const crypto::EndpointId& control, const DnsState& state) {
    auto bytes = network_dns_bytes(control, state);
    ASSERT_TRUE(bytes);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is there when the watch reads it.
    std::ofstream(folder_.path() / "network_dns", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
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
  // Counted once 8 is out, so that the check after 9 can expect exactly one more. Had the repeated
  // 8 been published too, the count would be two higher.
  const std::uint64_t at_eight = version();

  // An equal reply wakes nobody and writes nothing; the next change does both.
  fs::remove(folder_.path() / "network_dns");
  script_.push_back(DnsReply{DnsReply::State{state_of(8)}});
  ASSERT_TRUE(run_until([&] { return script_.empty(); }));
  // An empty script only shows that the reply was taken for sending. The watch must also have
  // handled it before the missing file proves anything.
  settle();
  EXPECT_FALSE(fs::exists(folder_.path() / "network_dns"));
  script_.push_back(DnsReply{DnsReply::State{state_of(9)}});
  ASSERT_TRUE(run_until([&] { return published() == state_of(9); }));
  EXPECT_EQ(version(), at_eight + 1);
  EXPECT_EQ(read_network_dns_file(folder_.path(), machine_key_.id()), state_of(9));
  // The replies 8, 8 and 9 all came over the first request: the watch keeps it open and does not
  // ask again after an answer.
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
  // This reply is held back but not lost. The last step of the test publishes 8 without the
  // control plane sending it again.
  script_.push_back(DnsReply{DnsReply::State{state_of(8)}});
  ASSERT_TRUE(run_until([&] { return script_.empty(); }));
  settle();
  EXPECT_EQ(published(), hash_dns_settings(known->document.dns));

  // Signed, but the rules are not at hand: nothing of the control plane counts.
  keeper_->change_state([&](KeeperState& state) {
    // A null view together with a load problem means signed rules that cannot be read. With the
    // problem cleared, the same null view means that there are no signed rules.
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
  // Far longer than the 500 ms after which another refusal is retried, so a watch that was still
  // alive would have sent its second request by now.
  clock_.advance(60s);
  settle();
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(DnsSettingsWatchTest, AnotherRefusalIsRetriedAfterTheBackOff) {
  start(std::nullopt);
  script_.push_back(refusal(proto::ControlErrorCode::Forbidden));
  ASSERT_TRUE(run_until([&] { return requests_.size() == 1 && script_.empty(); }));
  ASSERT_TRUE(watch_opens_after(2, 500ms));
  EXPECT_FALSE(ended_);
  EXPECT_EQ(published(), DnsState{});
}

// The layout is 32 bytes of id followed by the encoded state, with no length or end mark between
// or after them.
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
  // The state has to use up the rest of the file: a single extra byte makes the reader give back
  // nothing.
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
