/*
 * Pins the bytes of the connection map and of the records inside it, and checks which bodies a
 * reader refuses. Expected hex is put together from the shared samples, counting_id and
 * relayed_half, so a change to either moves the value and its bytes together. The map writes its
 * settings first and then three counted lists: devices, connections and changes.
 */
#include "quorvel/proto/connection_map.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::counting_id;
using testing::counting_id_hex;
using testing::hex;
using testing::relayed_half;
using testing::relayed_half_hex;

TEST(ConnectionMap, EmptyMapKeepsItsSettings) {
  ConnectionMap map;
  map.reports = {true, false};
  map.map_size = 10;
  map.now_ms = 1000;
  // The two reports are a byte each, 10 is 0a, and 1000 = 7 * 128 + 104 is e807. The last three
  // bytes are the counts of the empty lists.
  testing::expect_wire_form(map, "0100 0a e807 00 00 00");
}

TEST(ConnectionMap, HasItsWireForm) {
  ConnectionMap map;
  map.reports = {true, true};
  map.map_size = 1;
  map.now_ms = 2;
  // Filled by position, so the order of the record's fields matters here as much as on the wire.
  map.devices.push_back({counting_id(), "m", DeviceKind::Agent, true, {"r"}, false});
  MapConnection connection;
  connection.connection = 5;
  connection.a = counting_id();
  connection.b = {MapDeviceKind::Unknown{}};
  // After the half come 7 and 6 as plain numbers and 8 as a present option, 01 08. The other half
  // stays unset and ends the connection with 00.
  connection.from_a = KeptHalf{relayed_half(), 7, 6, 8};
  map.connections.push_back(connection);
  MapChange change;
  change.time_ms = 9;
  change.a = counting_id();
  change.b = {MapDeviceKind::Control{}};
  change.by = counting_id();
  change.connection = 5;
  change.way_before = {Way::None{}};
  change.way_after = {Way::Relayed{""}};
  change.vpn_before = false;
  change.vpn_after = true;
  map.changes.push_back(change);
  const std::string want = "0101 01 02"
                           // devices
                           " 01 " +
                           counting_id_hex() + " 016d 00 01 01 0172 00" +
                           // connections
                           " 01 05 " + counting_id_hex() + " 02 01 " + relayed_half_hex() +
                           " 07 06 01 08 00"
                           // changes
                           " 01 09 " +
                           counting_id_hex() + " 01 " + counting_id_hex() + " 05 00 02 00 00 01";
  testing::expect_wire_form(map, want);
  testing::expect_every_prefix_fails<ConnectionMap>(hex(want));
}

TEST(ConnectionMap, ReportsAreRequiredBools) {
  // The five zero bytes after the reports make a well-formed empty map, so the report byte of 2 is
  // what fails, here in second place and below in first.
  EXPECT_FALSE(decode<ConnectionMap>(hex("0102 00 00 00 00 00")));
  EXPECT_FALSE(decode<ConnectionMap>(hex("0200 00 00 00 00 00")));
}

// The control plane reports no halves of its own, but a reader does not insist on that.
TEST(MapConnection, ToTheControlPlaneReadsWithEitherPresenceOfTheOtherHalf) {
  // After the id, 01 is the control plane as the other side, and the two zeros say that both
  // halves are absent.
  const std::string without = "05 " + counting_id_hex() + " 01 00 00";
  auto read = decode<MapConnection>(hex(without));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->b, MapDeviceKind{MapDeviceKind::Control{}});
  EXPECT_FALSE(read->from_b);

  const std::string with =
      "05 " + counting_id_hex() + " 01 00 01 " + relayed_half_hex() + " 07 06 00";
  read = decode<MapConnection>(hex(with));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(read->from_b, std::optional<KeptHalf>(KeptHalf{relayed_half(), 7, 6, std::nullopt}));

  // Presence is still a strict 0 or 1, although either of them is accepted.
  EXPECT_FALSE(decode<MapConnection>(hex("05 " + counting_id_hex() + " 01 00 02")));
}

TEST(ReportNowAnswer, HasItsWireFormAndRefusesUnknownResults) {
  testing::expect_wire_form(ReportNowAnswer{counting_id(), ReportNowResult::TooOld},
                            counting_id_hex() + " 02");
  // TooOld is 2, so 3 is the first result refused.
  EXPECT_FALSE(decode<ReportNowAnswer>(hex(counting_id_hex() + " 03")));
}

} // namespace
} // namespace quorvel::proto
