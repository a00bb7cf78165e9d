#pragma once
// Small fixtures shared by the tests of the message families: a device and a half whose
// bytes are easy to write out, and the checks that every encoded message gets. Hex bodies
// come from the stream helpers.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/device.h"

#include "scripted_stream.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto::testing {

// 01 02 ... 20.
inline EndpointId counting_id() {
  EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i + 1);
  }
  return EndpointId(bytes);
}

// 32 bytes of `fill`.
inline EndpointId filled_id(std::uint8_t fill) {
  EndpointId::Array bytes{};
  bytes.fill(fill);
  return EndpointId(bytes);
}
inline constexpr std::string_view COUNTING_ID_HEX =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
// The same, to join into the hex of a message.
inline std::string counting_id_hex() {
  return std::string(COUNTING_ID_HEX);
}

inline DeviceInfo short_info() {
  return {"h", "l", "a", "v"};
}
inline constexpr std::string_view SHORT_INFO_HEX = "0168 016c 0161 0176";

// A client device with nothing optional set.
inline Device short_device() {
  Device device;
  device.id = counting_id();
  device.name = "d";
  device.kind = DeviceKind::Client;
  device.role = MemberRole::Admin;
  device.info = short_info();
  return device;
}
inline std::string short_device_hex() {
  // id, name, kind, role, info, online, last_seen_ms, addrs, tags, access, user, status,
  // expires_ms.
  return std::string(COUNTING_ID_HEX) + " 0164 01 00 " + std::string(SHORT_INFO_HEX) +
         " 00 00 0000 00 00 00 00 00";
}

// A half relayed to the counting device, with every field set to something.
inline Half relayed_half() {
  Half half;
  half.connection = 5;
  half.other = {MapDeviceKind::Device{counting_id()}};
  half.way = {Way::Relayed{"r"}};
  half.direct_open = false;
  half.rtt_ms = 40;
  half.way_leaves_by = LeavesBy::Unknown;
  half.internet_leaves_by = LeavesBy::Network;
  half.state = HalfState::Open;
  half.traffic = {1, 2, 3, 4};
  return half;
}
// connection, other (Device: 00 and the key bytes without a length), way (Relayed "r"),
// direct_open, rtt_ms, way_leaves_by, internet_leaves_by, state, traffic.
inline std::string relayed_half_hex() {
  return "05 00" + std::string(COUNTING_ID_HEX) + " 02 0172 00 01 28 03 00 00 01 02 03 04";
}

// A `Half` upload of the control watch whose body is exactly `size` bytes (at least the
// body of `relayed_half`'s upload).
inline base::Bytes half_upload_of_size(std::size_t size) {
  ControlWatchUpload upload{ControlWatchUpload::Half{relayed_half()}};
  auto& half = std::get<ControlWatchUpload::Half>(upload.value).half;
  auto& relay = std::get<Way::Relayed>(half.way.value).relay;
  for (;;) {
    auto body = encode(upload);
    EXPECT_TRUE(body);
    if (body->size() == size) {
      return *body;
    }
    relay.resize(relay.size() + size - body->size(), 'x');
  }
}

// Encodes `value`, expects exactly `want_hex`, and decodes the bytes back to `value`.
template <class T> void expect_wire_form(const T& value, std::string_view want_hex) {
  auto bytes = encode(value);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  EXPECT_EQ(base::to_hex(*bytes), base::to_hex(hex(want_hex)));
  auto back = decode<T>(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_TRUE(*back == value);
}

// Every strict prefix of `body` fails to decode as T, with an error saying why.
template <class T> void expect_every_prefix_fails(base::ByteView body) {
  for (std::size_t length = 0; length < body.size(); ++length) {
    SCOPED_TRACE(length);
    auto decoded = decode<T>(body.first(length));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
  }
}

// A message and the hex it is written as, named in the trace of a failure.
template <class T> struct WireCase {
  std::string name;
  T message;
  std::string want;
};

// Each case has its wire form, and every strict prefix of that form fails to decode.
template <class T> void check_wire_cases(const std::vector<WireCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.message, c.want);
    expect_every_prefix_fails<T>(hex(c.want));
  }
}

} // namespace quorvel::proto::testing
