#pragma once
// Small documents for the tests of the signed-rules model: ids whose bytes are easy to write
// out, valid address ranges, and a network of one admin's laptop and one machine that passes
// every check, for tests to break one thing at a time.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::mesh::testing {

// Times of the tests' documents, in milliseconds since the epoch.
inline constexpr std::uint64_t T0 = 1'700'000'000'000;
inline constexpr std::uint64_t MINUTE = 60'000;
inline constexpr std::uint64_t DAY = 24 * 60 * MINUTE;

inline EndpointId id_of(std::uint8_t fill) {
  EndpointId::Array bytes{};
  bytes.fill(fill);
  return EndpointId(bytes);
}

inline Bytes32 bytes_of(std::uint8_t fill) {
  Bytes32 bytes;
  bytes.fill(fill);
  return bytes;
}

// 32 bytes of `fill`, as hex.
inline std::string x32(std::uint8_t fill) {
  return base::to_hex(bytes_of(fill));
}

// Hex with spaces for readability.
inline base::Bytes hex(std::string_view text) {
  return base::testing::hex_bytes(text);
}

// 198.18.16.0/20 and fd01:0203:0405::/48.
inline Ranges valid_ranges() {
  Ranges ranges;
  ranges.v4.octets = {198, 18, 16, 0};
  ranges.v6.octets = {0xfd, 1, 2, 3, 4, 5};
  return ranges;
}

inline constexpr std::uint32_t ADMIN_PERSON = 1;

// Person 1 (an admin) with the laptop "laptop", and the machine "nas".
inline Document small_network() {
  Document document;
  document.id = bytes_of(0x11);
  document.name = "office";
  document.people = {{ADMIN_PERSON, proto::MemberRole::Admin}};
  document.devices = {
      {id_of(1), "laptop", proto::Place::App, proto::MemberRole::Admin, ADMIN_PERSON, {}, 1, 0},
      {id_of(2),
       "nas",
       proto::Place::Machine,
       proto::MemberRole::Member,
       std::nullopt,
       {"store"},
       2,
       0},
  };
  document.next = 2;
  document.ranges = valid_ranges();
  return document;
}

// The encoding of `document` after no version before.
inline base::Bytes encoded(const Document& document) {
  auto bytes = encode_document(document, std::nullopt);
  EXPECT_TRUE(bytes) << bytes.error().chain_text();
  return bytes ? *bytes : base::Bytes{};
}

// Expects `result` to fail with exactly `text` as its message.
template <class T> void expect_refusal(const base::Result<T>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected: " << text;
  EXPECT_EQ(result.error().message(), text);
}

} // namespace quorvel::mesh::testing
