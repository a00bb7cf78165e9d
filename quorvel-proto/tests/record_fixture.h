#pragma once
// Fixtures shared by the tests of the shared records: hex bodies written field by field, and
// the checks every encoded record gets.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::proto::record_fixture {

// Reads hex digits, ignoring spaces, so fixtures can be grouped by field.
inline base::Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  auto bytes = base::from_hex(digits);
  EXPECT_TRUE(bytes) << "bad fixture " << text;
  return bytes ? *bytes : base::Bytes{};
}

template <class T> std::string hex_of(const T& value) {
  auto bytes = encode(value);
  EXPECT_TRUE(bytes) << bytes.error().chain_text();
  return bytes ? base::to_hex(*bytes) : std::string{};
}

// 01 02 ... 20.
inline EndpointId counting_id() {
  EndpointId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  }
  return id;
}
inline constexpr std::string_view COUNTING_ID_HEX =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Encodes `value`, expects exactly `want_hex`, and decodes the bytes back to `value`.
template <class T> void expect_wire_form(const T& value, std::string_view want_hex) {
  auto bytes = encode(value);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  EXPECT_EQ(base::to_hex(*bytes), base::to_hex(hex(want_hex)));
  auto back = decode<T>(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_TRUE(*back == value);
}

// Encodes after bytes already in the buffer, and decodes back to an equal value.
template <class T> void expect_round_trip(const T& value) {
  base::Bytes out = {0x66, 0x6f, 0x6f};
  auto appended = encode_into(value, out);
  ASSERT_TRUE(appended) << appended.error().chain_text();
  auto back = decode<T>(base::ByteView(out).subspan(3));
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_TRUE(*back == value);
}

// Every strict prefix of `body` fails to decode as T, with a data error.
template <class T> void expect_every_prefix_fails(base::ByteView body) {
  for (std::size_t length = 0; length < body.size(); ++length) {
    SCOPED_TRACE(length);
    auto decoded = decode<T>(body.first(length));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
  }
}

} // namespace quorvel::proto::record_fixture
