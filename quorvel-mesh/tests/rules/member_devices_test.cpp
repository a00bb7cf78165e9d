#include "quorvel/mesh/rules/member_devices.h"

#include "../rules_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using proto::MemberRole;
using testing::small_network;

TEST(DeviceEntry, ExpiresPeoplesDevicesAfterTheNetworksAgeLimit) {
  Document document = small_network();
  document.settings.max_device_age_secs = 60;
  Member laptop = document.devices[0];
  laptop.renewed_ms = 1000;
  const proto::Device at_end = make_device_entry(document, laptop, 61000);
  EXPECT_EQ(at_end.expires_ms, 61000u);
  EXPECT_EQ(at_end.status, proto::DeviceStatus::Expired);
  EXPECT_EQ(make_device_entry(document, laptop, 60999).status, proto::DeviceStatus::Active);
  // Sums saturate rather than wrap round to an early end.
  document.settings.max_device_age_secs = std::numeric_limits<std::uint64_t>::max() / 10;
  EXPECT_EQ(make_device_entry(document, laptop, 0).expires_ms,
            std::numeric_limits<std::uint64_t>::max());
  // Machines never expire.
  const proto::Device nas = make_device_entry(document, document.devices[1], 61000);
  EXPECT_EQ(nas.expires_ms, std::nullopt);
  EXPECT_EQ(nas.kind, proto::DeviceKind::Agent);
  EXPECT_EQ(nas.status, proto::DeviceStatus::Active);
  EXPECT_EQ(nas.tags, std::vector<std::string>{"store"});
  EXPECT_EQ(nas.user, std::nullopt);
}

TEST(DeviceEntry, TakesTheRoleFromTheOwner) {
  Document document = small_network();
  const proto::Device admin = make_device_entry(document, document.devices[0], 0);
  EXPECT_EQ(admin.role, MemberRole::Admin);
  EXPECT_EQ(admin.user, "#1");
  EXPECT_EQ(admin.kind, proto::DeviceKind::Client);
  EXPECT_EQ(admin.expires_ms, std::nullopt);
  document.people[0].role = MemberRole::Member;
  EXPECT_EQ(make_device_entry(document, document.devices[0], 0).role, MemberRole::Member);
  Member nobodys = document.devices[0];
  nobodys.owner = 7;
  EXPECT_EQ(make_device_entry(document, nobodys, 0).role, MemberRole::Member);
}

} // namespace
} // namespace quorvel::mesh
