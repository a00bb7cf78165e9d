/*
 * Pins the byte layout of the HTTPS messages and the rules for a machine's signed ask. Small
 * sample values are paired with hand-written hex, and the shared wire checks encode each one,
 * decode it back and try every shortened form. The larger messages reuse the hex of the records
 * inside them, so a changed record layout shows up in several tests. The signing tests then make a
 * real Ed25519 key, sign an ask with it and alter one thing at a time.
 */
#include "quorvel/proto/https_messages.h"

#include "message_test_support.h"

#include "quorvel/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::check_wire_cases;
using testing::counting_id;
using testing::counting_id_hex;
using testing::hex;

// 32 bytes of aa, which is why the hex form is 64 letters "a" with no length in front.
NetworkId network_of_aa() {
  NetworkId id;
  id.fill(0xaa);
  return id;
}
std::string network_hex() {
  return std::string(64, 'a');
}

// An ask for one certificate named "a" with key 01 02, made at 1000 ms.
Ask small_ask() {
  return {network_of_aa(), counting_id(), {{{"a"}, {1, 2}}}, 1000};
}
// Integers are varints, low seven bits first: 1000 is 7 * 128 + 104, so the first byte is 104 with
// the top bit set (e8) and the second is 07.
std::string small_ask_hex() {
  // network, machine, one want (one name "a", key of two bytes), time_ms.
  return network_hex() + counting_id_hex() + " 01 01 0161 02 0102 e807";
}

// A front without name or host, forwarding to "x".
Front bare_front() {
  return {std::nullopt, "x", std::nullopt};
}
// An optional is one byte, 00 when absent or 01 followed by the value; a string is its length and
// then its bytes. So this reads: no value, "x", no value.
const std::string BARE_FRONT_HEX = "00 0178 00";

Serving one_front_serving() {
  return {true, {{bare_front(), true, std::nullopt}}, std::string("p")};
}
// admins, one Served (front, by_admins, no problem), problem "p".
std::string one_front_serving_hex() {
  return "01 01 " + BARE_FRONT_HEX + " 01 00 01 0170";
}

TEST(HttpsRecords, HaveTheirWireForms) {
  check_wire_cases<Front>({
      {"front without name and host", bare_front(), BARE_FRONT_HEX},
      {"front with name and host",
       {std::string("w"), "h:80", std::string("n")},
       "01 0177 04683a3830 01 016e"},
  });
  check_wire_cases<Served>({
      {"served with a problem",
       {bare_front(), false, std::string("p")},
       BARE_FRONT_HEX + " 00 01 0170"},
  });
  check_wire_cases<Serving>({{"serving one front", one_front_serving(), one_front_serving_hex()}});
  check_wire_cases<Ask>({{"ask", small_ask(), small_ask_hex()}});
  // The signature travels as a counted list of bytes, so a one-byte signature encodes and decodes
  // without complaint. Its length matters only when the ask is verified.
  check_wire_cases<SignedAsk>({{"signed ask", {small_ask(), {5}}, small_ask_hex() + " 01 05"}});
  // The four zeros of the first case are, in order, no ask, no certificates, a given time of 0 and
  // no giver. In the second, the 00 after the ask is its empty signature, and ac02 is 300 (2 * 128
  // + 44).
  check_wire_cases<Entry>({
      {"entry with nothing given",
       {counting_id(), std::nullopt, {}, 0, std::nullopt},
       counting_id_hex() + " 00 00 00 00"},
      {"entry with ask, certificates and giver",
       {counting_id(), SignedAsk{small_ask(), {}}, {{0xab}}, 300, counting_id()},
       counting_id_hex() + " 01 " + small_ask_hex() + " 00 01 01ab ac02 01 " + counting_id_hex()},
  });
  check_wire_cases<MachineServing>({
      {"machine serving",
       {counting_id(), one_front_serving(), 1},
       counting_id_hex() + one_front_serving_hex() + " 01"},
  });
}

// The first byte is the kind's index, so reordering or inserting kinds changes what existing bytes
// mean. Kinds without fields are that byte alone.
TEST(HttpsRequest, KindsHaveTheirWireForms) {
  check_wire_cases<HttpsRequest>({
      {"ask", {HttpsRequest::Ask{{small_ask(), {5}}}}, "00 " + small_ask_hex() + " 01 05"},
      {"mine", {HttpsRequest::Mine{}}, "01"},
      {"list", {HttpsRequest::List{}}, "02"},
      // The device id raw, asked_ms as a varint, then the count and each certificate with
      // its length.
      {"give",
       {HttpsRequest::Give{counting_id(), 300, {{0x30, 0x01}, {}}}},
       "03 " + counting_id_hex() + " ac02 02 023001 00"},
      {"serving", {HttpsRequest::Serving{one_front_serving()}}, "04 " + one_front_serving_hex()},
      {"all serving", {HttpsRequest::AllServing{}}, "05"},
  });
}

// Replies have their own numbering, separate from the requests: 02 is a list in both, but 01
// carries certificates here and is a bare question there.
TEST(HttpsReply, KindsHaveTheirWireForms) {
  check_wire_cases<HttpsReply>({
      {"done", {HttpsReply::Done{}}, "00"},
      {"mine", {HttpsReply::Mine{{{0xab, 0xcd}}}}, "01 01 02abcd"},
      {"list",
       {HttpsReply::List{{{counting_id(), std::nullopt, {}, 0, std::nullopt}}}},
       "02 01 " + counting_id_hex() + " 00 00 00 00"},
      {"refused", {HttpsReply::Refused{{ControlErrorCode::Forbidden, "x"}}}, "03 02 0178"},
      {"serving",
       {HttpsReply::Serving{{{counting_id(), one_front_serving(), 1}}}},
       "04 01 " + counting_id_hex() + one_front_serving_hex() + " 01"},
  });
}

// Requests use 00 to 05 and replies 00 to 04, so these are the first free indexes. Adding a kind
// makes its line here fail until the number is moved up.
TEST(HttpsMessages, IndexesBeyondTheirKindsFail) {
  EXPECT_FALSE(decode<HttpsRequest>(hex("06")));
  EXPECT_FALSE(decode<HttpsReply>(hex("05")));
  // A refusal code beyond the control plane's codes.
  EXPECT_FALSE(decode<HttpsReply>(hex("03 0b 00")));
}

// The expected label is written out as bytes, so any change to it fails here. Such a change would
// also stop every signature made over the old bytes from verifying.
TEST(AskSigningBytes, AreTheLabelAZeroByteAndTheAsk) {
  auto bytes = ask_signing_bytes(small_ask());
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  EXPECT_EQ(
      base::to_hex(*bytes),
      base::to_hex(hex("71756f7276656c20323032362068747470732061736b 00 " + small_ask_hex())));
}

class SignedAskTest : public ::testing::Test {
protected:
  // The machine id has to be set before signing, because it is part of the signed bytes as well as
  // the key they are verified under. A fatal failure here keeps the test body from running, so the
  // tests can rely on key_ holding a key.
  void SetUp() override {
    auto key = crypto::Ed25519SecretKey::generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    signed_ask_.ask = small_ask();
    signed_ask_.ask.machine = EndpointId(key_->public_key());
    signed_ask_.signature = sign(signed_ask_.ask);
  }

  std::vector<std::uint8_t> sign(const Ask& ask) const {
    auto message = ask_signing_bytes(ask);
    EXPECT_TRUE(message);
    auto signature = key_->sign(*message);
    EXPECT_TRUE(signature);
    return {signature->begin(), signature->end()};
  }

  // Optional because the fixture is constructed before SetUp generates the key.
  std::optional<crypto::Ed25519SecretKey> key_;
  SignedAsk signed_ask_;
};

// The baseline for the refusals below: without it, they would also pass if the fixture's signature
// were never valid.
TEST_F(SignedAskTest, VerifiesUnderTheAskingMachinesKey) {
  EXPECT_TRUE(verify_signed_ask(signed_ask_));
}

TEST_F(SignedAskTest, RefusesWhatWasNotSignedAsItStands) {
  struct Case {
    std::string name;
    void (*change)(SignedAsk&);
  };
  const std::vector<Case> cases = {
      // A 65th byte after a valid signature, or a valid one cut short.
      {"signature of 65 bytes",
       [](SignedAsk& s) {
         // The first 64 bytes are still a valid signature, so the length itself has to be checked.
         s.signature.push_back(0);
       }},
      {"signature of 63 bytes",
       [](SignedAsk& s) {
         s.signature.pop_back();
       }},
      {"no signature",
       [](SignedAsk& s) {
         s.signature.clear();
       }},
      {"ask changed after signing",
       [](SignedAsk& s) {
         s.ask.time_ms += 1;
       }},
      {"wanted name changed",
       [](SignedAsk& s) {
         // Keeps the length of the name, so the signed message changes in a single byte, from 61
         // to 62.
         s.ask.wants[0].names[0] = "b";
       }},
      {"another machine named",
       [](SignedAsk& s) {
         // Swaps the verifying key and the signed content together, since the machine id serves as
         // both.
         s.ask.machine = counting_id();
       }},
      {"machine id that is no key",
       [](SignedAsk& s) {
         s.ask.machine = testing::filled_id(0);
       }},
      {"signature bit flipped",
       [](SignedAsk& s) {
         s.signature[10] ^= 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so changes do not pile up and each refusal has one cause.
    SignedAsk changed = signed_ask_;
    c.change(changed);
    EXPECT_FALSE(verify_signed_ask(changed));
  }
}

TEST_F(SignedAskTest, SignatureWithoutTheLabelDoesNotVerify) {
  // A machine's signature over the bare ask must not pass for a signed ask, so that no other
  // signed message of the device can be replayed as one.
  auto bare = encode(signed_ask_.ask);
  ASSERT_TRUE(bare);
  auto signature = key_->sign(*bare);
  ASSERT_TRUE(signature);
  // The ask, the key and the signature length are all right here; only the label missing from the
  // signed bytes can make this fail.
  SignedAsk replayed = signed_ask_;
  replayed.signature.assign(signature->begin(), signature->end());
  EXPECT_FALSE(verify_signed_ask(replayed));
}

} // namespace
} // namespace quorvel::proto
