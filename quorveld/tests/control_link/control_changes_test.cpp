#include "quorvel/agent/control_link/control_changes.h"

#include "../new_id.h"

#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/control_link/run_as_file.h"
#include "quorvel/agent/ports/control_ports.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/log.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel::agent {
namespace {

using testing::new_id;

proto::Device client(const crypto::EndpointId& id, std::optional<std::string> access,
                     std::optional<std::uint64_t> expires_ms = std::nullopt) {
  proto::Device device;
  device.id = id;
  device.name = "laptop";
  device.kind = proto::DeviceKind::Client;
  device.access = std::move(access);
  device.expires_ms = expires_ms;
  device.addrs.direct = {"192.0.2.7:4100"};
  return device;
}

class ControlChangesTest : public ::testing::Test {
protected:
  void SetUp() override {
    base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
    base::log::set_filter(*base::log::Filter::parse("error,quorveld::control=info"));
    mesh::Membership membership;
    membership.control = new_id().to_string();
    membership.network = "home";
    membership.name = "box";
    membership.relays = {"https://relay-a.example/#KEY1"};
    ASSERT_TRUE(mesh::save_control_toml(membership, folder_.path()));
    me_.id = self_;
    me_.name = "box";
    me_.tags = {"servers"};
  }
  void TearDown() override { base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"}); }

  proto::ControlWatchEvent
  fleet(std::vector<proto::Device> devices,
        std::vector<std::string> relays = {"https://relay-a.example/#KEY1"},
        std::vector<std::string> fallback = {}) const {
    return {proto::ControlWatchEvent::Fleet{"home", me_, std::move(devices), std::move(relays),
                                            std::move(fallback), run_as_bytes_, std::nullopt}};
  }
  EventOutcome apply(proto::ControlWatchEvent event, bool rules_in_force = false) {
    return apply_control_event(std::move(event), lookup_, *trust_, rules_in_force, folder_.path());
  }
  std::uint64_t generation() const { return trust_->generation(); }

  base::testing::TempFolder folder_;
  crypto::EndpointId self_ = new_id();
  proto::Device me_;
  std::vector<std::uint8_t> run_as_bytes_;
  transport::MemoryLookup lookup_;
  std::shared_ptr<Trust> trust_ = new_trust({});
};

TEST_F(ControlChangesTest, FleetGrantsClientsAndCachesThemWhileAgentsAndBadIdsGetNothing) {
  const crypto::EndpointId a = new_id();
  const crypto::EndpointId b = new_id();
  const crypto::EndpointId agent = new_id();
  const crypto::EndpointId twice = new_id();
  proto::Device machine = client(agent, "exec, shell");
  machine.kind = proto::DeviceKind::Agent;
  proto::Device not_a_key = client(crypto::EndpointId{}, "exec");
  const std::vector<proto::Device> devices{
      client(a, "exec, shell, read", 9'000'000'000'000),
      // No permission but an expiry: only the expiry is kept, and no line is written.
      client(b, std::nullopt, 5),
      machine,
      not_a_key,
      client(twice, "exec"),
      client(twice, "write"),
      client(new_id(), "not a permission"),
  };
  EXPECT_EQ(apply(fleet(devices)), EventOutcome{EventOutcome::Applied{}});

  EXPECT_EQ(trust_->peer_permissions(a).bits, 0x07);
  EXPECT_EQ(trust_->peer_permissions(b).bits, 0);
  EXPECT_EQ(trust_->peer_permissions(agent).bits, 0);
  EXPECT_EQ(trust_->peer_permissions(twice).bits, 0x08);
  const ControlPeers cached = read_control_peers_file(folder_.path());
  EXPECT_EQ(cached.permissions, (PeerPermissionMap{{a, 0x07}, {twice, 0x08}}));
  EXPECT_EQ(cached.expiries, (PeerExpiryMap{{a, 9'000'000'000'000}}));
  // Every listed device's addresses reach the node's lookup, agents' too.
  EXPECT_FALSE(lookup_.addresses(agent).empty());

  // Nothing changed: nobody is woken.
  const std::uint64_t before = generation();
  EXPECT_EQ(apply(fleet(devices)), EventOutcome{EventOutcome::Applied{}});
  EXPECT_EQ(generation(), before);
}

TEST_F(ControlChangesTest, EmptyFleetEmptiesTheGrantsAndLeavesAnEmptyFile) {
  const crypto::EndpointId a = new_id();
  apply(fleet({client(a, "exec")}));
  ::testing::internal::CaptureStderr();
  apply(fleet({}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("access list updated"), std::string::npos) << log;
  EXPECT_NE(log.find("allowed_devices=0"), std::string::npos) << log;
  EXPECT_EQ(trust_->peer_permissions(a).bits, 0);
  const std::filesystem::path file = folder_.path() / CONTROL_PEERS_FILE_NAME;
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(ControlChangesTest, WithSignedRulesTheCacheKeepsTheRulesGrantsAndTheTrustIsUntouched) {
  const crypto::EndpointId by_rules = new_id();
  const crypto::EndpointId by_control = new_id();
  trust_->set_trust_signed(SignedGrants{{{by_rules, proto::Permissions{0x03}}}, {}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(apply(fleet({client(by_control, "exec", 77)}), true),
            EventOutcome{EventOutcome::Applied{}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("access list updated"), std::string::npos) << log;
  EXPECT_EQ(read_control_peers_file(folder_.path()), (ControlPeers{{{by_rules, 0x03}}, {}}));
  // The accounts for commands are still applied.
  EXPECT_EQ(trust_->run_as().snapshot().names, me_.tags);
  EXPECT_EQ(trust_->run_as().snapshot().own_id, self_);
  // Once the rules are no longer signed, the control plane's grant was never stored.
  trust_->set_trust_signed(std::nullopt);
  EXPECT_EQ(trust_->peer_permissions(by_control).bits, 0);
}

TEST_F(ControlChangesTest, OtherRelaysRewriteControlTomlAndAskForANewPass) {
  struct Case {
    const char* name;
    std::vector<std::string> relays;
    std::vector<std::string> fallback;
    bool changed;
  };
  const Case cases[] = {
      {"the same relays", {"https://relay-a.example/#KEY1"}, {}, false},
      {"a fallback added", {"https://relay-a.example/#KEY1"}, {"https://fb.example/"}, true},
      {"the fallback left out again", {"https://relay-a.example/#KEY1"}, {}, true},
      {"another relay",
       {"https://relay-a.example/#KEY1", "https://relay-b.example/#KEY2"},
       {},
       true},
      {"the same relays in another order",
       {"https://relay-b.example/#KEY2", "https://relay-a.example/#KEY1"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const EventOutcome outcome = apply(fleet({}, c.relays, c.fallback));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::holds_alternative<EventOutcome::RelaysChanged>(outcome.value), c.changed);
    auto stored = mesh::load_control_toml(folder_.path()).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->relays, c.relays);
    EXPECT_EQ(stored->fallback, c.fallback);
    EXPECT_EQ(stored->network, "home");
    if (c.changed) {
      EXPECT_NE(log.find("the network changed its relays"), std::string::npos) << log;
    }
    // Access keys never reach the log.
    EXPECT_EQ(log.find("KEY"), std::string::npos) << log;
  }
}

TEST_F(ControlChangesTest, RelaysAreNotSavedWithoutMembershipOrWhenItCannotBeRead) {
  std::filesystem::remove(folder_.path() / mesh::MEMBERSHIP_FILE);
  EXPECT_EQ(apply(fleet({}, {"https://other.example/"})), EventOutcome{EventOutcome::Applied{}});
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / mesh::MEMBERSHIP_FILE));

  std::ofstream(folder_.path() / mesh::MEMBERSHIP_FILE) << "not = [toml";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(apply(fleet({}, {"https://other.example/"})), EventOutcome{EventOutcome::Applied{}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not save the network's relays: "), std::string::npos) << log;
}

TEST_F(ControlChangesTest, RemovalClearsEveryGrantAndCachedFileAndNotEnrolledDoesTheSame) {
  const proto::ControlError not_enrolled{proto::ControlErrorCode::NotEnrolled, "unknown device"};
  for (auto removal : {proto::ControlWatchEvent{proto::ControlWatchEvent::Removed{}},
                       proto::ControlWatchEvent{proto::ControlWatchEvent::Refused{not_enrolled}}}) {
    const crypto::EndpointId a = new_id();
    proto::WatchRunAs delivery{{}, {}};
    run_as_bytes_ = proto::encode(delivery).value();
    apply(fleet({client(a, "exec", 10'000'000'000'000)}));
    trust_->set_trust_control_ports({{a, proto::PortRanges{{{22, 22}}}}});
    std::ofstream(folder_.path() / CONTROL_PORTS_FILE) << "x\n";
    ASSERT_TRUE(std::filesystem::exists(folder_.path() / RUN_AS_FILE_NAME));
    EXPECT_FALSE(trust_->is_removed());

    EXPECT_EQ(apply(removal), EventOutcome{EventOutcome::Removed{}});
    EXPECT_TRUE(trust_->is_removed());
    EXPECT_EQ(trust_->peer_permissions(a).bits, 0);
    EXPECT_TRUE(trust_->peer_ports(a).empty());
    for (std::string_view file : {CONTROL_PEERS_FILE_NAME, CONTROL_PORTS_FILE, RUN_AS_FILE_NAME}) {
      EXPECT_FALSE(std::filesystem::exists(folder_.path() / file)) << file;
    }
    EXPECT_TRUE(trust_->run_as().snapshot().names.empty());

    // A second removal wakes nobody.
    const std::uint64_t before = generation();
    EXPECT_EQ(apply(removal), EventOutcome{EventOutcome::Removed{}});
    EXPECT_EQ(generation(), before);
  }
}

TEST_F(ControlChangesTest, OtherRefusalsAreNoRemovalAndKeepEveryGrant) {
  const crypto::EndpointId a = new_id();
  apply(fleet({client(a, "exec")}));
  for (auto code : {proto::ControlErrorCode::Internal, proto::ControlErrorCode::UnsupportedVersion,
                    proto::ControlErrorCode::Busy}) {
    EXPECT_EQ(apply({proto::ControlWatchEvent::Refused{{code, "try later"}}}),
              EventOutcome{EventOutcome::Applied{}});
  }
  EXPECT_FALSE(trust_->is_removed());
  EXPECT_EQ(trust_->peer_permissions(a).bits, 0x01);
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / CONTROL_PEERS_FILE_NAME));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / RUN_AS_FILE_NAME));
}

TEST_F(ControlChangesTest, CursorComesBackAndReportNowChangesNothing) {
  EXPECT_EQ(apply({proto::ControlWatchEvent::AuditCursor{3, 0, true}}),
            (EventOutcome{EventOutcome::Cursor{3, 0, true}}));
  const std::uint64_t before = generation();
  EXPECT_EQ(apply({proto::ControlWatchEvent::ReportNow{}}), EventOutcome{EventOutcome::Applied{}});
  EXPECT_EQ(generation(), before);
}

TEST_F(ControlChangesTest, RunAsBytesThatDoNotDecodeDeliverTheUnreadablePolicy) {
  run_as_bytes_ = {0x05};
  apply(fleet({}));
  EXPECT_EQ(trust_->run_as().snapshot().delivery.policy,
            (std::vector<std::uint8_t>{UNREADABLE_RUN_AS_POLICY}));
  EXPECT_EQ(read_run_as_file(folder_.path()).delivery.policy,
            (std::vector<std::uint8_t>{UNREADABLE_RUN_AS_POLICY}));
  EXPECT_EQ(read_run_as_file(folder_.path()).tags, me_.tags);
}

TEST_F(ControlChangesTest, FleetAfterRemovalAdmitsAgain) {
  const crypto::EndpointId a = new_id();
  apply({proto::ControlWatchEvent::Removed{}});
  apply(fleet({client(a, "shell")}));
  EXPECT_FALSE(trust_->is_removed());
  EXPECT_EQ(trust_->peer_permissions(a).bits, 0x02);
}

TEST(ControlChanges, RelayListTextCutsTheAccessKeys) {
  EXPECT_EQ(relay_list_text({"https://a.example/#SECRET", " https://b.example/ ", "x#"}),
            "https://a.example/, https://b.example/, x");
  EXPECT_EQ(relay_list_text({}), "");
}

} // namespace
} // namespace quorvel::agent
