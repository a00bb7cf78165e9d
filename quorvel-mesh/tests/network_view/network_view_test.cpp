/*
 * Checks what happens to the control plane's events on the way to whoever watches the network. A
 * fleet snapshot is kept as it came, its report wish is published, and the event handed on carries
 * the device records merged with the rules; other events pass through untouched. The fixture's
 * view state shares its keeper with the test, so a change made through the keeper shows in the
 * next merge. Because the raw snapshot is kept, it can be merged again under new rules.
 */
#include "quorvel/mesh/network_view/network_view.h"

#include "../rules_fixture.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvel::mesh::network_view_test {
namespace {

using proto::ControlWatchEvent;
using proto::Device;
using proto::DeviceStatus;
using Fleet = ControlWatchEvent::Fleet;
using testing::id_of;

const EndpointId OWN = id_of(1);
const EndpointId NAS = id_of(2);
const EndpointId STRANGER = id_of(3);

// The tags and rights are not those that office_rules() gives, so an unmerged record is easy to
// tell.
Device device(EndpointId id, const char* name, proto::DeviceKind kind) {
  Device d;
  d.id = id;
  d.name = name;
  d.kind = kind;
  d.online = true;
  d.tags = {"from-control"};
  d.access = "shell";
  return d;
}

// Builds an equal value on each call, so tests can compare against a fresh one. The laptop appears
// twice, as the own record and in the list, and the machine comes last, so that sorting shows.
Fleet snapshot() {
  Fleet fleet;
  fleet.network = "office";
  fleet.device = device(OWN, "laptop", proto::DeviceKind::Client);
  fleet.devices = {device(STRANGER, "stranger", proto::DeviceKind::Client),
                   device(OWN, "laptop", proto::DeviceKind::Client),
                   device(NAS, "nas", proto::DeviceKind::Agent)};
  fleet.relays = {"https://relay.example.org"};
  fleet.run_as = {1, 2};
  fleet.reports = proto::Reports{true, false};
  return fleet;
}

// The laptop (an admin's app) and the machine "nas" with the tag "store", whose rules let
// the laptop read on it.
std::shared_ptr<const Known> office_rules() {
  auto known = std::make_shared<Known>();
  known->headers = {proto::SignedHeader{}};
  known->document.people = {{1, proto::MemberRole::Admin}};
  known->document.devices = {
      {OWN, "laptop", proto::Place::App, proto::MemberRole::Admin, 1, {}, 1, 0},
      {NAS, "nas", proto::Place::Machine, proto::MemberRole::Member, std::nullopt, {"store"}, 2, 0},
  };
  // Bit 2 is the right that shows as "read"; it reaches "nas" through its tag.
  known->document.access = {
      {1, {{proto::Selector::Any{}}, {proto::Selector::Tag{"store"}}, {1 << 2}}}};
  return known;
}

class NetworkView : public ::testing::Test {
protected:
  // The order of these members matters: the keeper is built with the pool, and the view state with
  // the keeper.
  boost::asio::thread_pool files_{1};
  std::shared_ptr<RulesKeeper> keeper_ = std::make_shared<RulesKeeper>(OWN, id_of(0xcc), files_);
  NetworkViewState view_{keeper_, OWN, nullptr};
};

TEST_F(NetworkView, ASnapshotComesMergedAndIsKeptRawWithItsReportWishPublished) {
  keeper_->change_state([](KeeperState& state) { state.known = office_rules(); });
  const ControlWatchEvent event = merge_device_records_with_trust(view_, {snapshot()});

  const Fleet& merged = std::get<Fleet>(event.value);
  // Stops the test here if the count is wrong, as the lines below index into the list.
  ASSERT_EQ(merged.devices.size(), 3u);
  EXPECT_EQ(merged.devices[0].id, NAS);
  EXPECT_EQ(merged.devices[0].tags, std::vector<std::string>{"store"});
  EXPECT_EQ(merged.devices[0].access, "read");
  EXPECT_EQ(merged.devices[1].id, OWN);
  EXPECT_EQ(merged.devices[2].id, STRANGER);
  EXPECT_EQ(merged.devices[2].status, DeviceStatus::Pending);
  // The own record is merged on its own; the rules give a person's device no tags.
  EXPECT_EQ(merged.device.id, OWN);
  EXPECT_EQ(merged.device.tags, std::vector<std::string>{});
  EXPECT_EQ(merged.device.status, DeviceStatus::Active);
  EXPECT_EQ(merged.network, "office");
  EXPECT_EQ(merged.relays, snapshot().relays);
  EXPECT_EQ(merged.run_as, snapshot().run_as);

  ASSERT_NE(view_.latest_snapshot(), nullptr);
  // Equal to the unmerged snapshot, so the merge worked on a copy and left the kept one alone.
  EXPECT_EQ(*view_.latest_snapshot(), snapshot());
  EXPECT_EQ(view_.announced_reports().current().value, (proto::Reports{true, false}));
  // The version starts at 0, so the wish was published exactly once.
  EXPECT_EQ(view_.announced_reports().current().version, 1u);

  // Merged again once the rules say more, from the kept raw snapshot.
  keeper_->change_state([](KeeperState& state) { state.known.reset(); });
  const Fleet again = merge_snapshot(view_, *view_.latest_snapshot());
  EXPECT_EQ(again.devices, snapshot().devices);
  EXPECT_EQ(again.device, snapshot().device);
}

TEST_F(NetworkView, AnOwnRecordOfAnotherIdStaysAsTheControlPlaneSentIt) {
  keeper_->change_state([](KeeperState& state) { state.ticket_anchor = TicketAnchor{}; });
  Fleet odd = snapshot();
  odd.device.id = id_of(9);
  const ControlWatchEvent event = merge_device_records_with_trust(view_, {odd});
  const Fleet& merged = std::get<Fleet>(event.value);
  // The rules cannot be verified yet, so nobody is anything; but a record that is not this
  // device's own is not taken from the merge.
  EXPECT_EQ(merged.device, odd.device);
  // The laptop's entry in the list is pending too, while the odd own record above keeps its
  // "shell" right.
  for (const Device& d : merged.devices) {
    EXPECT_EQ(d.status, DeviceStatus::Pending);
    EXPECT_EQ(d.access, std::nullopt);
  }
}

TEST_F(NetworkView, OtherEventsPassUnchangedAndAreNotKept) {
  const ControlWatchEvent events[] = {
      {ControlWatchEvent::AuditCursor{4, 5, true}},
      {ControlWatchEvent::Removed{}},
      {ControlWatchEvent::ReportNow{proto::MapDeviceKind{proto::MapDeviceKind::Device{NAS}}}},
      {ControlWatchEvent::ReportNow{std::nullopt}},
  };
  for (const ControlWatchEvent& event : events) {
    EXPECT_EQ(merge_device_records_with_trust(view_, event), event);
  }
  EXPECT_EQ(view_.latest_snapshot(), nullptr);
  // Still at its starting version, so none of these events published a report wish.
  EXPECT_EQ(view_.announced_reports().current().version, 0u);
}

} // namespace
} // namespace quorvel::mesh::network_view_test
