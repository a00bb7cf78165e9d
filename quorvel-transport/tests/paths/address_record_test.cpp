/*
 * Signs address records, reads them back, and checks that damaged, foreign, mistimed or cut
 * records are refused. A record's text is a prefix followed by the base32 of its bytes; two
 * helpers convert between these forms, so that a test can change single bytes and wrap them again.
 * The offsets used here follow the layout: one version byte, 32 bytes of id, eight of time with
 * the highest first, the addresses, and a 64-byte signature at the end. The time is passed to both
 * encoding and decoding, so no result depends on the real clock.
 */
#include "paths/address_record.h"

#include "../secret_keys.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

namespace quorvel::transport::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A relay URL, an IPv4 and an IPv6 address and a custom one with three bytes of data, so one
// record mixes addresses of different forms and lengths.
TransportAddresses every_kind() {
  return {*RelayUrl::parse("https://relay.example.net:8443/"),
          *base::SocketAddress::parse("192.0.2.1:41641"),
          *base::SocketAddress::parse("[2001:db8::1]:41641"), CustomAddress{0x7176, {1, 2, 3}}};
}

// The binary record inside a text, and the text of a binary record.
base::Bytes binary(const std::string& text) {
  // Drops the prefix by length without comparing it, so this is for texts the encoder made.
  std::string digits = text.substr(RECORD_TEXT_PREFIX.size());
  for (char& c : digits) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  base::Result<base::Bytes> bytes = base::from_base32(digits);
  // An ASSERT cannot stand here, since it returns nothing from a function that has to return
  // bytes; a failure is noted and empty bytes go back.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : base::Bytes{};
}
// Wraps whatever bytes it is given without signing or checking them, which is how the damaged
// records below are made.
std::string text_of(const base::Bytes& bytes) {
  return std::string(RECORD_TEXT_PREFIX) + base::to_base32(bytes);
}

TEST(AddressRecord, ReadsBackWhatWasSigned) {
  const SecretKey key = key_of(1);
  // The odd 123 ms show that the time survives to the millisecond and is not cut to seconds.
  const system_clock::time_point at{milliseconds(1'760'000'000'123)};
  base::Result<std::string> text = encode_address_record(key, every_kind(), at);
  ASSERT_TRUE(text) << text.error().chain_text();
  EXPECT_TRUE(text->starts_with("a1="));
  base::Result<AddressRecord> record = decode_address_record(*text, key.public_id(), at);
  ASSERT_TRUE(record) << record.error().chain_text();
  EXPECT_EQ(record->id, key.public_id());
  EXPECT_EQ(record->signed_at, at);
  EXPECT_EQ(record->addresses, every_kind());

  // Having no addresses is a valid state: it signs and reads back as an empty set, not as an
  // error.
  base::Result<std::string> empty = encode_address_record(key, {}, at);
  ASSERT_TRUE(empty);
  base::Result<AddressRecord> none = decode_address_record(*empty, key.public_id(), at);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->addresses.empty());
}

TEST(AddressRecord, NameIsTheIdInOneLowerCaseLabel) {
  const std::string name = record_name(key_of(1).public_id(), "addr.test");
  // An id is 32 bytes, or 256 bits. At five bits a character that takes 51.2, so 52 characters,
  // which fits the 63 that DNS allows in a label.
  ASSERT_EQ(name.size(), 52 + std::string(".addr.test").size());
  EXPECT_EQ(name.substr(52), ".addr.test");
  for (char c : name.substr(0, 52)) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << name;
  }
}

TEST(AddressRecord, RefusesRecordsThatAreNotExactlyTheEndpoints) {
  const SecretKey key = key_of(1);
  const SecretKey other = key_of(2);
  const system_clock::time_point at{milliseconds(1'760'000'000'000)};
  const std::string text = *encode_address_record(key, every_kind(), at);
  const base::Bytes bytes = binary(text);

  base::Bytes tampered = bytes;
  tampered[1 + 32 + 8 + 1 + 2 + 12] ^= 1; // a letter of the relay URL's host
  base::Bytes later = bytes;
  // The last and lowest byte of the time. The record moves by one millisecond and stays well
  // inside the accepted window, so the refusal has to come from the signature.
  later[1 + 32 + 7] ^= 1; // the time
  base::Bytes version = bytes;
  version[0] = 2;
  base::Bytes trailing = bytes;
  // Put in front of the signature, which stays the last 64 bytes. The signature no longer fits the
  // body either, yet the expected message is about the extra byte: the layout is judged first.
  trailing.insert(trailing.end() - 64, 0);

  struct Case {
    const char* name;
    std::string text;
    EndpointId id;
    const char* why;
  };
  const Case cases[] = {
      {"another endpoint's id", text, other.public_id(), "the record is of another endpoint"},
      {"an address changed", text_of(tampered), key.public_id(), "the signature does not verify"},
      {"the time changed", text_of(later), key.public_id(), "the signature does not verify"},
      {"another version", text_of(version), key.public_id(), "a record of another version"},
      {"bytes after the addresses", text_of(trailing), key.public_id(),
       "bytes after the addresses"},
      {"no prefix", text.substr(3), key.public_id(), "not an address record"},
      {"not base32", "a1=abc!", key.public_id(), "not base32"},
      {"too long", "a1=" + std::string(MAX_RECORD_TEXT, 'A'), key.public_id(),
       "the text is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<AddressRecord> record = decode_address_record(c.text, c.id, at);
    ASSERT_FALSE(record);
    // The kind is the same for each refusal; the message alone tells the reasons apart.
    EXPECT_EQ(record.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_EQ(record.error().message(), std::string("unusable address record: ") + c.why);
  }
}

// A record signed by its endpoint with any time: only times from 2020 to a day past the
// reader's clock are read; a far time once overflowed the conversion to an instant.
TEST(AddressRecord, RefusesSignedTimesOutsideTheWindow) {
  const SecretKey key = key_of(1);
  const system_clock::time_point now{milliseconds(1'760'000'000'000)};
  const base::Bytes bytes = binary(*encode_address_record(key, every_kind(), now));
  // Makes a record that is valid in everything but the chosen time. Just changing the bytes would
  // fail on the signature and never show what the time check does.
  auto signed_with_time = [&](std::uint64_t time_ms) {
    base::Bytes body(bytes.begin(), bytes.end() - 64);
    for (int i = 0; i < 8; ++i) {
      // Highest byte first: i = 0 takes the top eight bits with a shift of 56, i = 7 the lowest
      // with a shift of 0.
      body[1 + 32 + i] = static_cast<std::uint8_t>(time_ms >> (56 - 8 * i));
    }
    // The signature covers the context followed by the body, but the context is not stored in the
    // record, so it goes into `message` only.
    base::Bytes message(RECORD_SIGNING_CONTEXT.begin(), RECORD_SIGNING_CONTEXT.end());
    message.insert(message.end(), body.begin(), body.end());
    base::Result<crypto::Ed25519Signature> signature = key.ed25519().sign(message);
    EXPECT_TRUE(signature);
    body.insert(body.end(), signature->begin(), signature->end());
    return text_of(body);
  };
  struct Case {
    const char* name;
    std::uint64_t time_ms;
    bool read;
  };
  // Both ends of the window are included. A day is 86'400'000 ms, so with `now` at
  // 1'760'000'000'000 the last time read is 1'760'086'400'000, and one millisecond more is
  // refused.
  const Case cases[] = {
      {"1970", 0, false},
      {"the end of 2019", 1'577'836'799'999, false},
      {"the start of 2020", 1'577'836'800'000, true},
      {"a day ahead", 1'760'086'400'000, true},
      {"a day and a millisecond ahead", 1'760'086'400'001, false},
      {"far ahead, past what nanoseconds hold", 6'221'304'699'978'055'680, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<AddressRecord> record =
        decode_address_record(signed_with_time(c.time_ms), key.public_id(), now);
    if (c.read) {
      ASSERT_TRUE(record) << record.error().chain_text();
      EXPECT_EQ(record->signed_at, system_clock::time_point{milliseconds(c.time_ms)});
      continue;
    }
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_EQ(record.error().message(),
              "unusable address record: the time it was signed is out of range");
  }
}

TEST(AddressRecord, RefusesEveryCutShortRecord) {
  const SecretKey key = key_of(1);
  const system_clock::time_point at{milliseconds(1'760'000'000'000)};
  const base::Bytes bytes = binary(*encode_address_record(key, every_kind(), at));
  // Stops one short of the full size, since the whole record would be read. Size 0 leaves the bare
  // prefix. The message is not compared, because it depends on the field in which the cut falls.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    base::Result<AddressRecord> record = decode_address_record(
        text_of(base::Bytes(bytes.begin(), bytes.begin() + size)), key.public_id(), at);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().kind(), base::ErrorKind::InvalidData);
  }
}

TEST(AddressRecord, RefusesToPublishWhatDoesNotFit) {
  const SecretKey key = key_of(1);
  TransportAddresses many;
  // Runs one past the limit. Each port is different, since equal addresses would merge in the set
  // and the count would stay within bounds.
  for (std::uint16_t port = 1; port <= MAX_RECORD_ADDRESSES + 1; ++port) {
    many.insert(base::SocketAddress{base::IpAddress::loopback(base::IpFamily::V4), port});
  }
  // A single address, so the count is fine; its data is one byte too long.
  TransportAddresses big = {CustomAddress{1, std::vector<std::uint8_t>(MAX_CUSTOM_DATA + 1)}};
  for (const TransportAddresses& addresses : {many, big}) {
    base::Result<std::string> text = encode_address_record(key, addresses, {});
    ASSERT_FALSE(text);
    // What the caller passed is at fault here, hence InvalidInput, where decoding reports
    // InvalidData.
    EXPECT_EQ(text.error().kind(), base::ErrorKind::InvalidInput);
  }
}

} // namespace
} // namespace quorvel::transport::detail
