#pragma once
// The shared message fixtures, plus two checks the tests of the shared records add: the hex of
// an encoding, and a round trip after bytes already in the buffer.

#include "message_test_support.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto::record_fixture {

using testing::counting_id;
using testing::COUNTING_ID_HEX;
using testing::expect_every_prefix_fails;
using testing::expect_wire_form;
using testing::hex;

template <class T> std::string hex_of(const T& value) {
  auto bytes = encode(value);
  EXPECT_TRUE(bytes) << bytes.error().chain_text();
  return bytes ? base::to_hex(*bytes) : std::string{};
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

} // namespace quorvel::proto::record_fixture
