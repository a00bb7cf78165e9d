/*
 * Pins the wire form of probe messages and the sealing that carries them between two endpoints.
 * The body tests compare exact bytes, then feed the decoder short, malformed and over-long input,
 * matching refusals by error kind and a piece of their text. The sealing tests derive keys per
 * pair of endpoints, seal with the sender's view of the pair and open with the receiver's, so the
 * order of the two sides decides the result. The last test tells probes from QUIC packets by their
 * leading bytes, without keys.
 */
#include "paths/probe.h"

#include "../address_text.h"

#include "quorvel/crypto/x25519_of_ed25519.h"
#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::transport::detail {
namespace {

// Counts up from `first`, so a dropped or swapped byte shows in the hex: tx_of(0x10) gives 10, 11
// and on to 1b over twelve bytes.
ProbeTx tx_of(std::uint8_t first) {
  ProbeTx tx{};
  for (std::size_t i = 0; i < tx.size(); ++i) {
    tx[i] = static_cast<std::uint8_t>(first + i);
  }
  return tx;
}

struct BodyCase {
  const char* name;
  ProbeMessage message;
  const char* hex;
};

// Each body opens with a type byte. An address is a family byte, the raw address and the port with
// its high byte first, so port 41641 becomes a2a9. CallMe puts a count before its addresses, so an
// empty one still takes two bytes. The round-trip and the truncation test both walk this list, so
// a case added here must satisfy both.
std::vector<BodyCase> body_cases() {
  return {
      {"ping", Ping{tx_of(1)},
       "01"
       "0102030405060708090a0b0c"},
      {"pong seeing IPv4", Pong{tx_of(0x10), at("192.0.2.7:41641")},
       "02"
       "101112131415161718191a1b"
       "04"
       "c0000207"
       "a2a9"},
      {"pong seeing IPv6", Pong{tx_of(0x20), at("[2001:db8::1]:443")},
       "02"
       "202122232425262728292a2b"
       "06"
       "20010db8000000000000000000000001"
       "01bb"},
      {"call me with two addresses", CallMe{{at("10.1.2.3:7000"), at("[fd00::5]:65535")}},
       "03"
       "02"
       "04"
       "0a010203"
       "1b58"
       "06"
       "fd000000000000000000000000000005"
       "ffff"},
      {"call me with none", CallMe{},
       "03"
       "00"},
  };
}

TEST(ProbeBody, EncodesEachMessageToItsBytesAndBack) {
  for (const BodyCase& c : body_cases()) {
    SCOPED_TRACE(c.name);
    base::Bytes bytes = encode_probe_body(c.message);
    EXPECT_EQ(base::to_hex(bytes), c.hex);
    auto decoded = decode_probe_body(bytes);
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(ProbeBody, ATruncatedBodyFailsAtEveryByteNamingItsField) {
  for (const BodyCase& c : body_cases()) {
    base::Bytes bytes = encode_probe_body(c.message);
    // Stops short of the full size, so each length is a proper prefix. A CallMe cut cleanly
    // between two addresses must fail too, since its count still promises another.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(length));
      auto decoded = decode_probe_body(base::ByteView(bytes).first(length));
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind(), base::ErrorKind::InvalidData);
      EXPECT_NE(decoded.error().chain_text().find("needs"), std::string::npos)
          << decoded.error().chain_text();
    }
  }
}

TEST(ProbeBody, RefusesWhatNoEncoderWrites) {
  struct Case {
    const char* name;
    const char* hex;
    std::string_view text;
  };
  // `text` pins which check refused the row. In the count row 0x11 is 17, one past the limit; in
  // the last, a whole Ping is followed by one stray byte.
  const Case cases[] = {
      {"unknown type", "09", "type 9 is unknown"},
      {"unknown family",
       "02"
       "101112131415161718191a1b"
       "05"
       "c0000207a2a9",
       "address family is 4 or 6, not 5"},
      // Refused from the count alone, before any address is read.
      {"too many addresses",
       "03"
       "11",
       "at most 16 addresses, not 17"},
      {"bytes after the message",
       "01"
       "0102030405060708090a0b0c"
       "00",
       "1 bytes after its message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_probe_body(*base::from_hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_NE(decoded.error().chain_text().find(c.text), std::string::npos)
        << decoded.error().chain_text();
  }
}

TEST(ProbeBody, SendsOnlyAsManyCallMeAddressesAsADecoderTakes) {
  CallMe many;
  // Ports run from 1, so a port doubles as a position: when the last decoded port equals the
  // limit, the encoder kept the first addresses in order and dropped the surplus instead of
  // failing.
  for (std::uint16_t port = 1; port <= 20; ++port) {
    many.addresses.push_back({base::IpAddress::loopback(base::IpFamily::V4), port});
  }
  auto decoded = decode_probe_body(encode_probe_body(many));
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  const CallMe& got = std::get<CallMe>(*decoded);
  ASSERT_EQ(got.addresses.size(), MAX_CALL_ME_ADDRESSES);
  EXPECT_EQ(got.addresses.back().port, MAX_CALL_ME_ADDRESSES);
}

// Three endpoints and the keys each holds for the others.
class ProbeSeal : public ::testing::Test {
protected:
  struct Side {
    SecretKey key;
    crypto::X25519SecretKey x25519;
  };
  static Side make_side() {
    SecretKey key = *SecretKey::generate();
    auto x25519 = crypto::x25519_secret_of_ed25519(key.ed25519());
    return Side{std::move(key), std::move(*x25519)};
  }
  // Derives the keys `self` holds for `peer`, own id first. keys(a_, b_) and keys(b_, a_) are the
  // two ends of one pair and not interchangeable.
  static ProbeKeys keys(const Side& self, const Side& peer) {
    auto keys = ProbeKeys::derive(self.x25519, self.key.public_id(), peer.key.public_id());
    EXPECT_TRUE(keys) << keys.error().chain_text();
    return std::move(*keys);
  }

  Side a_ = make_side();
  Side b_ = make_side();
  Side c_ = make_side();
};

TEST_F(ProbeSeal, OnlyTheAddresseeOpensAProbe) {
  const ProbeMessage message = Pong{tx_of(7), at("198.51.100.9:1234")};
  auto sealed = seal_probe(keys(a_, b_), a_.key.public_id(), message);
  ASSERT_TRUE(sealed) << sealed.error().chain_text();
  EXPECT_TRUE(is_probe(*sealed));
  // The sender is read without any keys, so a receiver can learn from it whose keys to open with.
  EXPECT_EQ(*probe_sender(*sealed), a_.key.public_id());

  auto at_b = open_probe(keys(b_, a_), *sealed);
  ASSERT_TRUE(at_b) << at_b.error().chain_text();
  EXPECT_EQ(*at_b, message);

  struct Case {
    const char* name;
    ProbeKeys keys;
  };
  // The probe was sealed with keys(a_, b_), so only keys(b_, a_) may open it. The first row has
  // the right pair but the wrong direction; the other two each have a wrong party.
  Case refusals[] = {
      // Sent back to its sender, who holds the same shared secret.
      {"reflected to the sender", keys(a_, b_)},
      {"a third endpoint claiming the sender's id", keys(c_, a_)},
      {"the addressee with another sender's keys", keys(b_, c_)},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto opened = open_probe(c.keys, *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), base::ErrorKind::InvalidData);
  }
}

TEST_F(ProbeSeal, AnAlteredByteAnywhereMakesTheProbeUnopenable) {
  auto sealed = seal_probe(keys(a_, b_), a_.key.public_id(), CallMe{{at("10.0.0.1:1")}});
  ASSERT_TRUE(sealed);
  ProbeKeys at_b = keys(b_, a_);
  for (std::size_t at = 0; at < sealed->size(); ++at) {
    SCOPED_TRACE(at);
    // A fresh copy each time keeps exactly one bit wrong per attempt.
    base::Bytes altered = *sealed;
    altered[at] ^= 0x01;
    EXPECT_FALSE(open_probe(at_b, altered));
  }
  for (std::size_t length = 0; length < sealed->size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(open_probe(at_b, base::ByteView(*sealed).first(length)));
  }
}

// A connection seals and opens all its probes with the keys it made once: what one message
// leaves in them, a refused one above all, must not spoil the next.
TEST_F(ProbeSeal, KeysServeProbeAfterProbeAndOutliveRefusals) {
  const ProbeKeys at_a = keys(a_, b_);
  const ProbeKeys at_b = keys(b_, a_);
  const ProbeMessage messages[] = {
      Ping{tx_of(1)},
      Pong{tx_of(2), at("[2001:db8::7]:9")},
      CallMe{{at("10.0.0.1:1"), at("192.0.2.1:41641"), at("[2001:db8::1]:443")}},
      Ping{tx_of(3)},
  };
  for (int round = 0; round < 3; ++round) {
    for (const ProbeMessage& message : messages) {
      SCOPED_TRACE(round);
      auto sealed = seal_probe(at_a, a_.key.public_id(), message);
      ASSERT_TRUE(sealed) << sealed.error().chain_text();
      // The altered copy is opened before the good one, so each successful open on `at_b` comes
      // right after a refusal.
      base::Bytes altered = *sealed;
      altered.back() ^= 0x80;
      EXPECT_FALSE(open_probe(at_b, altered));
      auto opened = open_probe(at_b, *sealed);
      ASSERT_TRUE(opened) << opened.error().chain_text();
      EXPECT_EQ(*opened, message);
    }
  }
}

// Keys, sender and message are the same both times, so only something fresh in each sealing can
// make the bytes differ.
TEST_F(ProbeSeal, EachProbeHasItsOwnNonce) {
  ProbeKeys keys_ab = keys(a_, b_);
  auto first = seal_probe(keys_ab, a_.key.public_id(), Ping{tx_of(1)});
  auto second = seal_probe(keys_ab, a_.key.public_id(), Ping{tx_of(1)});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

// Calls derive directly because the fixture's keys() expects success. The refusal must come from
// derive itself, before there are keys to seal with.
TEST(ProbeKeys, RefusesAPeerIdThatIsNoKey) {
  SecretKey key = *SecretKey::generate();
  auto x25519 = crypto::x25519_secret_of_ed25519(key.ed25519());
  ASSERT_TRUE(x25519);
  // The neutral point: a small-order "key" would give a shared secret anyone can compute.
  EndpointId neutral(EndpointId::Array{1});
  auto keys = ProbeKeys::derive(*x25519, key.public_id(), neutral);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().kind(), base::ErrorKind::InvalidData);
}

TEST(ProbeDatagram, NoQuicPacketLooksLikeAProbe) {
  struct Case {
    const char* name;
    const char* hex;
    bool probe;
  };
  // QUIC long headers set 0x80 in the first byte and short headers set 0x40; the magic's leading
  // 00 has neither. The short-header row keeps the other three magic bytes, so the first byte
  // alone must rule it out. The first row shows that is_probe looks only at the prefix and does
  // not promise that the probe opens.
  const Case cases[] = {
      {"probe magic",
       "00707262"
       "ff",
       true},
      {"short header", "40707262", false},
      {"long header", "c0000000", false},
      {"version negotiation with a clear fixed bit", "80000000", false},
      {"magic cut short", "007072", false},
      {"other zero-led bytes", "00707263", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_probe(*base::from_hex(c.hex)), c.probe);
  }
}

} // namespace
} // namespace quorvel::transport::detail
