/*
 * Pins how device records are written and read, around one sample device and its bytes spelled out
 * field by field. The sample is encoded, decoded, cut at each length and damaged in one byte, and
 * the hex string serves as input for most of that. Besides the values, the tests fix the error
 * texts, which name the field and type where reading stopped. A change to the sample's fields
 * moves the byte positions used in the later tests.
 */
#include "quorvel/proto/device.h"

#include "message_test_support.h"

#include "quorvel/base/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {
using ::testing::HasSubstr;

using testing::counting_id;
using testing::COUNTING_ID_HEX;
using testing::hex;

// Must agree with SAMPLE_DEVICE_HEX below. It holds both present and absent optional fields, so
// both presence bytes occur. 1000 is 7 * 128 + 104, which gives e8 07.
Device sample_device() {
  Device device;
  device.id = counting_id();
  device.name = "web";
  device.kind = DeviceKind::Agent;
  device.role = MemberRole::Member;
  device.info = {"h", "linux", "x86_64", "0.1"};
  device.online = true;
  device.last_seen_ms = 1000;
  device.addrs = {{"https://r/#k"}, {"10.0.0.1:7"}};
  device.tags = {"db"};
  device.access = std::nullopt;
  device.user = "a@b";
  device.status = DeviceStatus::Pending;
  device.expires_ms = std::nullopt;
  return device;
}

// The sample device, field by field.
const std::string_view SAMPLE_DEVICE_HEX =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
    " 03 776562"                      // name
    " 00"                             // kind Agent
    " 01"                             // role Member
    " 01 68"                          // info.hostname
    " 05 6c696e7578"                  // info.os
    " 06 7838365f3634"                // info.arch
    " 03 302e31"                      // info.version
    " 01"                             // online
    " 01 e807"                        // last_seen_ms 1000
    " 01 0c 68747470733a2f2f722f236b" // relays
    " 01 0a 31302e302e302e313a37"     // direct
    " 01 02 6462"                     // tags
    " 00"                             // access absent
    " 01 03 614062"                   // user
    " 01"                             // status Pending
    " 00";                            // expires_ms absent

TEST(DeviceRecords, EncodeByteExactly) {
  struct Case {
    std::string name;
    // Holds the result and not the bytes, so an encoding that fails while the table is built is
    // reported under its case name in the loop.
    base::Result<base::Bytes> encoded;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a device", encode(sample_device()), std::string(SAMPLE_DEVICE_HEX)},
      {"another device as a map end", encode(MapDeviceKind{MapDeviceKind::Device{counting_id()}}),
       "00" + std::string(COUNTING_ID_HEX)},
      {"the control plane as a map end", encode(MapDeviceKind{MapDeviceKind::Control{}}), "01"},
      {"an unknown map end", encode(MapDeviceKind{MapDeviceKind::Unknown{}}), "02"},
      {"addresses with two empty lists", encode(DeviceAddrs{}), "00 00"},
      {"device info", encode(DeviceInfo{"a", "", "", "b"}), "01 61 00 00 01 62"},
      {"client kind", encode(DeviceKind::Client), "01"},
      {"admin role", encode(MemberRole::Admin), "00"},
      {"expired status", encode(DeviceStatus::Expired), "02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.encoded) << c.encoded.error().chain_text();
    // Comparing hex text makes a mismatch readable. The wanted text goes through bytes and back to
    // lose its spaces.
    EXPECT_EQ(base::to_hex(*c.encoded), base::to_hex(hex(c.want)));
  }
  auto map_end = encode(MapDeviceKind{MapDeviceKind::Device{counting_id()}});
  // One byte for the index and 32 for the id: the id has a fixed size and is written without a
  // length.
  EXPECT_EQ(map_end->size(), 33u);
}

TEST(DeviceRecords, DecodeBackToTheSameValues) {
  const Device device = sample_device();
  auto decoded = decode<Device>(hex(SAMPLE_DEVICE_HEX));
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(*decoded, device);

  // The first test fixes the bytes of these three ends, so here it is enough that each survives a
  // round trip.
  for (const MapDeviceKind& end :
       {MapDeviceKind{MapDeviceKind::Device{counting_id()}},
        MapDeviceKind{MapDeviceKind::Control{}}, MapDeviceKind{MapDeviceKind::Unknown{}}}) {
    auto round_trip = decode<MapDeviceKind>(*encode(end));
    ASSERT_TRUE(round_trip);
    EXPECT_EQ(*round_trip, end);
  }
}

TEST(DeviceRecords, ACutDeviceFailsNamingTheFieldItEndsIn) {
  const base::Bytes full = hex(SAMPLE_DEVICE_HEX);
  // Starts with an empty body and stops one byte short of the full one. Each cut has to fail, even
  // one that only loses the last presence byte.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto decoded = decode<Device>(base::ByteView(full).first(cut));
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().message(), HasSubstr("of quorvel::proto::Device"));
  }
  // 32 bytes of id, the length byte and one letter make 34, so one of the three name bytes is
  // left. Fields count from 0, which makes the name field 1.
  auto in_name = decode<Device>(base::ByteView(full).first(34));
  EXPECT_THAT(in_name.error().chain_text(),
              HasSubstr("field 1 of quorvel::proto::Device: a string of length 3 needs at least 3 "
                        "bytes, 1 left"));
  // The name ends at byte 36, kind and role take two more and the hostname another two, so the cut
  // falls just before the os. The error chain gives the outer field first and the field inside
  // DeviceInfo after it.
  auto in_info = decode<Device>(base::ByteView(full).first(40));
  EXPECT_THAT(
      in_info.error().chain_text(),
      HasSubstr("field 4 of quorvel::proto::Device: field 1 of quorvel::proto::DeviceInfo"));
}

TEST(DeviceRecords, AVariantIndexBeyondTheListFailsTheWholeMessage) {
  // The status byte of the sample device is the second-to-last byte.
  base::Bytes body = hex(SAMPLE_DEVICE_HEX);
  // It sits there because expires_ms is absent and takes a single byte. The statuses run from 0 to
  // 2, so 3 is the first value outside them.
  body[body.size() - 2] = 3;
  auto device = decode<Device>(body);
  ASSERT_FALSE(device);
  EXPECT_THAT(device.error().chain_text(),
              HasSubstr("field 11 of quorvel::proto::Device: variant index 3 is beyond the 3 "
                        "variants of quorvel::proto::DeviceStatus"));

  // Carried in a list, the one bad device fails the list.
  base::Bytes list = {0x02};
  base::Bytes good = hex(SAMPLE_DEVICE_HEX);
  list.insert(list.end(), good.begin(), good.end());
  list.insert(list.end(), body.begin(), body.end());
  EXPECT_FALSE(decode<std::vector<Device>>(list));

  struct Case {
    std::string name;
    bool decodes;
  };
  // Each index is one past the end of its list. The last case has a known index, but only two of
  // the 32 id bytes behind it.
  const std::vector<Case> cases = {
      {"kind 2", static_cast<bool>(decode<DeviceKind>(hex("02")))},
      {"role 2", static_cast<bool>(decode<MemberRole>(hex("02")))},
      {"status 3", static_cast<bool>(decode<DeviceStatus>(hex("03")))},
      {"map end 3", static_cast<bool>(decode<MapDeviceKind>(hex("03")))},
      {"device end without its id", static_cast<bool>(decode<MapDeviceKind>(hex("00 01 02")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.decodes);
  }
}

} // namespace
} // namespace quorvel::proto
