/*
 * These tests cover the devices that wait for a person's decision: which ones are listed, with
 * what details, and what a refusal does to them. Rows are prepared in the test store, and the time
 * is passed in as a number, so expiry is fixed by the test. A new device waits because it is
 * unapproved, an old one because it has expired and asks again; a refusal treats these two
 * differently.
 */
#include "quorvel/control/devices/store/devices.h"

#include "../../network_fixture.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::NetworkStoreTest;
using testing::OFFICE;

constexpr std::uint64_t ONE_HOUR_MS = 3'600'000;

class WaitingDevicesTest : public NetworkStoreTest {};

// Six devices are stored and five must be listed. The tablet is left out: it asks again, but it
// was renewed at 36000000 and so is in time until 39600000.
TEST_F(WaitingDevicesTest, NewAndExpiredAskingDevicesWaitWithTheirPlace) {
  add_person(1, OFFICE, "ann@example.com");
  db_.exec(fmt::format("UPDATE networks SET max_device_age_secs = 3600 WHERE id = '{}'", OFFICE));
  add_device(device_id(1), OFFICE, "nas", "agent");
  add_device(device_id(2), OFFICE, "laptop", "client");
  add_device(device_id(3), OFFICE, "desk-network", "client");
  add_device(device_id(4), OFFICE, "phone", "client");
  add_device(device_id(5), OFFICE, "tablet", "client");
  add_device(device_id(6), OFFICE, "listed-network", "client");
  set(device_id(1), "approved = 0, created_ms = 10, host = 7");
  set(device_id(2), "approved = 0, created_ms = 20, user_id = 1");
  set(device_id(3), "approved = 0, created_ms = 30, hostname = 'desk-network'");
  // Expired and asking again; approved, in time and asking; approved and not asking.
  set(device_id(4), "created_ms = 40, again_ms = 5000");
  set(device_id(5), "created_ms = 50, again_ms = 6000, renewed_ms = 10 * 3600000");
  set(device_id(6), "approved = 0, created_ms = -60, hostname = 'listed-network'");

  // The known document lists device 6 as an app. That must win over its host name, which alone
  // would make it a service, as it does for "desk-network".
  mesh::Known known;
  known.document.devices.push_back(mesh::Member{.id = device_id(6), .place = proto::Place::App});
  // Two hours is 7200000, past the phone's expiry at 40 + 3600000 = 3600040.
  const std::uint64_t now = 2 * ONE_HOUR_MS;
  base::Result<std::vector<proto::Waiting>> waiting =
      list_waiting_devices(store_, OFFICE, &known, now);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().chain_text();

  struct Want {
    std::string name;
    proto::Place place;
    std::optional<std::uint16_t> host;
    std::optional<std::string> email;
    std::uint64_t since_ms;
    bool again;
  };
  // For a new device the waiting time is its creation, and -60 reads as 0. For the phone it is the
  // time it asked again, 5000, not its creation at 40.
  const std::vector<Want> want = {
      {"listed-network", proto::Place::App, std::nullopt, std::nullopt, 0, false},
      {"nas", proto::Place::Machine, 7, std::nullopt, 10, false},
      {"laptop", proto::Place::App, std::nullopt, "ann@example.com", 20, false},
      {"desk-network", proto::Place::Service, std::nullopt, std::nullopt, 30, false},
      {"phone", proto::Place::App, std::nullopt, std::nullopt, 5000, true},
  };
  // The sizes must be equal before the loop, which indexes both lists together.
  ASSERT_EQ(waiting->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const proto::Waiting& got = waiting->at(i);
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.place, want[i].place);
    EXPECT_EQ(got.host, want[i].host);
    EXPECT_EQ(got.email, want[i].email);
    EXPECT_EQ(got.since_ms, want[i].since_ms);
    EXPECT_EQ(got.again, want[i].again);
  }
  // Without signed rules a person's computer named like a network service is one.
  EXPECT_EQ(list_waiting_devices(store_, OFFICE, nullptr, now).value().front().place,
            proto::Place::Service);
}

// Device 1 is new and unapproved; device 2 is approved and has asked again.
TEST_F(WaitingDevicesTest, ANoRemovesANewDeviceAndEndsAnExpiredOnesRequest) {
  add_device(device_id(1), OFFICE, "new", "client");
  add_device(device_id(2), OFFICE, "expired", "client");
  set(device_id(1), "approved = 0");
  set(device_id(2), "again_ms = 5");
  // The tag shows whether removing a device also removes the rows that belong to it.
  db_.exec(fmt::format("INSERT INTO device_tags VALUES (X'{}', 'web')", device_id(1).to_string()));
  EXPECT_TRUE(device_has_renewal_pending(store_, device_id(2)).value());
  EXPECT_FALSE(device_has_renewal_pending(store_, device_id(1)).value());
  // An unknown device has no renewal pending; the question is answered with false, not with an
  // error.
  EXPECT_FALSE(device_has_renewal_pending(store_, device_id(9)).value());

  // Id 9 does not exist, and refusing it must still succeed.
  for (std::uint8_t fill : {1, 2, 9}) {
    ASSERT_TRUE(refuse_waiting_device(store_, device_id(fill)).has_value());
  }
  // The joined names equal "expired" only if that row is the single one left.
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(name) FROM devices").getString(), "expired");
  EXPECT_EQ(count_rows("device_tags"), 0);
  EXPECT_FALSE(device_has_renewal_pending(store_, device_id(2)).value());
  // The refusal clears the request but not the approval, so the device is kept as an approved one.
  EXPECT_EQ(db_.execAndGet("SELECT approved FROM devices").getInt(), 1);
}

} // namespace
} // namespace quorvel::control
