/*
 * Checks which devices and ports a watching device is told about, and how little of the store is
 * read to find out. The fixture sets up machines and people's devices in different states under
 * one rule for ports. Two tests then rename a table, so that a read of it fails and gives itself
 * away.
 */
#include "quorvel/control/networks/peer_ports.h"

#include "../network_fixture.h"

#include "quorvel/control/devices/store/devices.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::NetworkStoreTest;
using testing::OFFICE;

// In milliseconds. Devices created at 9000000 are 1000 seconds old and within the 3600 allowed;
// old-phone, created at 1, is almost 10000 seconds old and expired.
constexpr std::uint64_t PORTS_NOW = 10'000'000;

class PeerPortsTest : public NetworkStoreTest {
protected:
  PeerPortsTest() {
    add_device(device_id(1), OFFICE, "web");
    add_device(device_id(2), OFFICE, "db");
    add_device(device_id(3), OFFICE, "ann-phone", "client");
    add_device(device_id(4), OFFICE, "bob-laptop", "client");
    add_device(device_id(5), OFFICE, "admin-pc", "client");
    add_device(device_id(6), OFFICE, "new-phone", "client");
    add_device(device_id(7), OFFICE, "old-phone", "client");
    db_.exec("UPDATE networks SET max_device_age_secs = 3600");
    // Touches all devices, so the line for old-phone has to come after it.
    db_.exec("UPDATE devices SET created_ms = 9000000");
    db_.exec("UPDATE devices SET role = 'admin' WHERE name = 'admin-pc'");
    db_.exec("UPDATE devices SET approved = 0 WHERE name = 'new-phone'");
    db_.exec("UPDATE devices SET created_ms = 1 WHERE name = 'old-phone'");
    // The only rule: members reach web on two single ports. admin-pc has another role, so the rule
    // does not cover it.
    add_rule_row("role:member", "web", 0, "22,80");
  }

  // Looks the device up in the store, so it has to be called before a test renames a table.
  proto::Device watching(const std::string& name) {
    return find_network_device(store_, OFFICE, name, PORTS_NOW).value();
  }

  base::Result<PeerPorts> peer_ports(const proto::Device& device) {
    return peer_ports_for_watch(store_, lock_, device, OFFICE, PORTS_NOW);
  }

  std::mutex lock_;
};

TEST_F(PeerPortsTest, MachineSeesTheActivePeopleDevicesThatReachIt) {
  const proto::PortRanges ports = {{22, 22}, {80, 80}};
  EXPECT_EQ(peer_ports(watching("web")).value(),
            (PeerPorts{{ports, device_id(3)}, {ports, device_id(4)}}));
  EXPECT_EQ(peer_ports(watching("ann-phone")).value(), (PeerPorts{{ports, device_id(1)}}));
  EXPECT_TRUE(peer_ports(watching("db")).value().empty());
  EXPECT_TRUE(peer_ports(watching("admin-pc")).value().empty());
}

TEST_F(PeerPortsTest, DevicesThatAreNotActiveGetNothingWithoutTheStoreBeingRead) {
  const proto::Device pending = watching("new-phone");
  const proto::Device expired = watching("old-phone");
  ASSERT_EQ(pending.status, proto::DeviceStatus::Pending);
  ASSERT_EQ(expired.status, proto::DeviceStatus::Expired);
  const proto::Device active = watching("ann-phone");
  // A store that fails every read shows whether it was read.
  db_.exec("ALTER TABLE rules RENAME TO rules_gone");
  for (const proto::Device& device : {pending, expired}) {
    SCOPED_TRACE(device.name);
    EXPECT_TRUE(peer_ports(device).value().empty());
  }
  // Shows that the renaming does break a read; without it the empty answers above would prove
  // nothing.
  const auto failed = peer_ports(active);
  ASSERT_FALSE(failed.has_value());
  // The caller gets the general storage text, not the database's own message.
  EXPECT_EQ(base::testing::reason_of<proto::ControlError>(failed.error()),
            (proto::ControlError{proto::ControlErrorCode::Internal,
                                 std::string(proto::CONTROL_STORAGE_ERROR)}));
  // The lock is given back after a failure too.
  EXPECT_TRUE(lock_.try_lock());
  // A mutex must not be destroyed while it is locked.
  lock_.unlock();
}

TEST_F(PeerPortsTest, NetworkWithoutRulesForPortsIsNotReadFurther) {
  const proto::Device active = watching("web");
  db_.exec("DELETE FROM rules");
  // A read of the devices would now fail, so an empty answer shows that the call stopped at the
  // rules.
  db_.exec("ALTER TABLE devices RENAME TO devices_gone");
  EXPECT_TRUE(peer_ports(active).value().empty());
}

} // namespace
} // namespace quorvel::control
