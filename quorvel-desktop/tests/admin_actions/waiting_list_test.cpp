#include "quorvel/desktop/admin_actions/waiting_list.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::waiting_list_test {
namespace {

crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

const crypto::EndpointId OWN = id_of(1);
const crypto::EndpointId CONTROL = id_of(99);

proto::Device device(std::string name, std::uint8_t id, proto::MemberRole role,
                     proto::DeviceStatus status, std::optional<std::string> user = std::nullopt) {
  proto::Device made;
  made.id = id_of(id);
  made.name = std::move(name);
  made.kind = proto::DeviceKind::Client;
  made.role = role;
  made.status = status;
  made.user = std::move(user);
  return made;
}

SessionState member_session(proto::MemberRole role, std::vector<proto::Device> devices = {}) {
  SessionState session;
  session.phase.value = SessionPhase::Connected{};
  session.this_device = device("laptop", 1, role, proto::DeviceStatus::Active);
  session.devices = SharedList<proto::Device>(std::move(devices));
  session.control_id = CONTROL;
  return session;
}

proto::Waiting waiting(std::string name, std::uint8_t id, proto::Place place,
                       std::optional<std::string> email, bool again = false) {
  proto::Waiting record;
  record.id = id_of(id);
  record.name = std::move(name);
  record.place = place;
  record.email = std::move(email);
  record.since_ms = 1700000000000;
  record.again = again;
  record.host = 7;
  return record;
}

// Rules of a network whose person 1 (ada@example.org) is an admin and person 2
// (bob@example.org) a member; the newest version is signed by `signer`.
std::shared_ptr<const mesh::Known> rules_signed_by(const crypto::EndpointId& signer) {
  auto known = std::make_shared<mesh::Known>();
  proto::SignedHeader header;
  header.header.number = 3;
  header.header.signers = {signer};
  known->headers = {header};
  known->document.people = {{1, proto::MemberRole::Admin}, {2, proto::MemberRole::Member}};
  mesh::Directory directory;
  directory.people = {{1, "ada@example.org", "Ada", 0}, {2, "bob@example.org", "Bob", 0}};
  known->directory = directory;
  return known;
}

class WaitingList : public ::testing::Test {
protected:
  boost::asio::thread_pool files_{1};
  mesh::RulesKeeper keeper_{OWN, CONTROL, files_};

  void keep(std::shared_ptr<const mesh::Known> known, std::vector<proto::Waiting> records) {
    keeper_.change_state([&](mesh::KeeperState& state) {
      state.known = std::move(known);
      state.waiting = std::make_shared<const std::vector<proto::Waiting>>(std::move(records));
    });
  }
};

struct Row {
  std::string name;
  bool admin;
  bool again;
  bool from_rules;
  friend bool operator==(const Row&, const Row&) = default;
};

std::vector<Row> rows_of(const std::vector<WaitingDevice>& list) {
  std::vector<Row> rows;
  for (const WaitingDevice& one : list) {
    rows.push_back({one.name, one.admin, one.again, one.in_rules.has_value()});
  }
  return rows;
}

TEST_F(WaitingList, WithoutSignedRulesOnlyAnAdminsDeviceListsThePendingDevices) {
  const std::vector<proto::Device> devices = {
      device("old-laptop", 2, proto::MemberRole::Member, proto::DeviceStatus::Active),
      device("new-laptop", 3, proto::MemberRole::Admin, proto::DeviceStatus::Pending,
             "ada@example.org"),
      device("gone", 4, proto::MemberRole::Member, proto::DeviceStatus::Expired),
      device("phone", 5, proto::MemberRole::Member, proto::DeviceStatus::Pending),
  };
  const std::vector<WaitingDevice> admin =
      collect_waiting_devices(member_session(proto::MemberRole::Admin, devices), &keeper_);
  EXPECT_EQ(rows_of(admin),
            (std::vector<Row>{{"new-laptop", true, false, false}, {"phone", false, false, false}}));
  EXPECT_EQ(admin[0].email, std::optional<std::string>("ada@example.org"));
  EXPECT_EQ(admin[0].id, id_of(3));
  EXPECT_TRUE(collect_waiting_devices(member_session(proto::MemberRole::Member, devices), &keeper_)
                  .empty());
  // No keeper open yet reads the same as a keeper without rules.
  EXPECT_EQ(
      collect_waiting_devices(member_session(proto::MemberRole::Admin, devices), nullptr).size(),
      2u);
}

TEST_F(WaitingList, WithSignedRulesTheKeepersRecordsAreListedAndTheControlPlanesAreNot) {
  keep(rules_signed_by(OWN),
       {
           waiting("laptop", 1, proto::Place::App, "ada@example.org"),
           waiting("ada-phone", 10, proto::Place::App, "  ADA@Example.org "),
           waiting("bob-phone", 11, proto::Place::App, "bob@example.org", true),
           waiting("server", 12, proto::Place::Machine, "ada@example.org"),
           waiting("stranger", 13, proto::Place::Service, "eve@example.org"),
           waiting("nobody", 14, proto::Place::App, std::nullopt),
       });
  const std::vector<proto::Device> pending = {
      device("control-only", 20, proto::MemberRole::Admin, proto::DeviceStatus::Pending)};
  const std::vector<WaitingDevice> rows =
      collect_waiting_devices(member_session(proto::MemberRole::Admin, pending), &keeper_);
  // This device's own record never shows; a machine is never an admin's, whatever address it
  // names; the address is found in any case and with spaces around it.
  EXPECT_EQ(rows_of(rows), (std::vector<Row>{{"ada-phone", true, false, true},
                                             {"bob-phone", false, true, true},
                                             {"server", false, false, true},
                                             {"stranger", false, false, true},
                                             {"nobody", false, false, true}}));
  ASSERT_TRUE(rows[0].in_rules);
  EXPECT_EQ(rows[0].in_rules->host, 7);
  EXPECT_EQ(rows[0].in_rules->since_ms, 1700000000000u);
  EXPECT_EQ(rows[0].email, "  ADA@Example.org ");
}

TEST_F(WaitingList, OnADeviceThatDoesNotSignTheRulesNoRowIsAnAdmins) {
  const std::vector<proto::Waiting> records = {
      waiting("ada-phone", 10, proto::Place::App, "ada@example.org")};
  struct Case {
    const char* name;
    std::shared_ptr<const mesh::Known> known;
    proto::MemberRole role;
  };
  const Case cases[] = {
      {"a member's device, rules signed by another", rules_signed_by(id_of(50)),
       proto::MemberRole::Member},
      {"an admin's device that is not among the newest signers", rules_signed_by(id_of(50)),
       proto::MemberRole::Admin},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    keep(each.known, records);
    EXPECT_EQ(rows_of(collect_waiting_devices(member_session(each.role), &keeper_)),
              (std::vector<Row>{{"ada-phone", false, false, true}}));
  }
}

TEST_F(WaitingList, AKeeperWithAProblemButNoRulesStillSpeaksForTheSignedRules) {
  keeper_.change_state([](mesh::KeeperState& state) {
    state.problem = "version 4 of the rules has a wrong signature";
    state.waiting = std::make_shared<const std::vector<proto::Waiting>>(
        std::vector<proto::Waiting>{waiting("tablet", 10, proto::Place::App, "ada@example.org")});
  });
  const std::vector<proto::Device> pending = {
      device("control-only", 20, proto::MemberRole::Member, proto::DeviceStatus::Pending)};
  EXPECT_EQ(
      rows_of(collect_waiting_devices(member_session(proto::MemberRole::Admin, pending), &keeper_)),
      (std::vector<Row>{{"tablet", false, false, true}}));
}

TEST_F(WaitingList, OutsideANetworkNothingWaits) {
  keep(rules_signed_by(OWN), {waiting("tablet", 10, proto::Place::App, "ada@example.org")});
  SessionState session = member_session(proto::MemberRole::Admin);
  session.phase.value = SessionPhase::NotInNetwork{};
  session.this_device.reset();
  EXPECT_TRUE(collect_waiting_devices(session, &keeper_).empty());
}

} // namespace
} // namespace quorvel::desktop::waiting_list_test
