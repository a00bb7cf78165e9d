/*
 * Pins the bytes of control replies and how forgiving their decoder is. A table of replies with
 * their expected hex drives the wire tests, and a compile-time loop round-trips a default value of
 * each kind. Two further tests draw the line between tail fields, which fall back to defaults when
 * they are cut or malformed, and required fields, which fail with InvalidData. The last test
 * checks how a signed rules reply is read as a status, where a missing tail bool changes the
 * meaning.
 */
#include "quorvel/proto/control_reply.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::counting_id;
using testing::counting_id_hex;
using testing::hex;
using testing::short_device;
using testing::short_device_hex;

// Sets each tail field to something other than its default, so that a field lost on the way shows
// up in the comparison.
ControlReply::Settings full_settings() {
  return {{true, 0}, 30, Reports{true, false}, 100, UpdateChannel::Stable};
}

// Leaves prev and the peer at their defaults, which rejected_record_hex spells as 32 zero bytes
// and a 00. The two functions describe the same record and must change together.
SignedRecord rejected_record() {
  SignedRecord record;
  record.record.log = 1;
  record.record.seq = 2;
  record.record.time_ms = 3;
  record.record.event = {AuditEvent::Rejected{}};
  record.sig = {0xaa};
  return record;
}
// log, seq, time_ms, prev (32 zero bytes), peer, event (Rejected), sig.
std::string rejected_record_hex() {
  return "01 02 03 " + std::string(64, '0') + " 00 00 01aa";
}

// A reply, the hex it must encode to, and whether it may be cut short and still decode.
struct ReplyWireCase {
  std::string name;
  ControlReply reply;
  std::string want;
  // Replies with tail fields read their own prefixes; the others must refuse them.
  bool has_tail = false;
};

// The first byte of each expected form is the reply's index in the variant, so reordering the
// kinds breaks these strings. Numbers take seven bits a byte, lowest first: 600 is d8 04, since
// 0x58 + 4 * 128 = 88 + 512, and 8080 is 90 3f, since 16 + 63 * 128. An optional is 00 when
// absent, or 01 and its value.
std::vector<ReplyWireCase> reply_wire_cases() {
  const User user{"e", "n", MemberRole::Admin, 2, 9};
  const std::string user_hex = "0165 016e 00 02 09";
  const JoinKeyInfo key{
      "k1", DeviceKind::Agent, MemberRole::Member, false, std::nullopt, "admin", 7, 9, 2};
  const std::string key_hex = "026b31 00 01 00 00 0561646d696e 07 0109 02";
  std::vector<ReplyWireCase> cases;
  cases.push_back({"joined",
                   {ControlReply::Joined{"net", short_device(), {"r"}, {"f"}}},
                   "00 036e6574 " + short_device_hex() + " 01 0172 01 0166",
                   true});
  cases.push_back(
      {"me", {ControlReply::Me{"net", short_device()}}, "01 036e6574 " + short_device_hex()});
  cases.push_back({"no devices", {ControlReply::Devices{}}, "02 00"});
  cases.push_back({"join key", {ControlReply::JoinKey{"k", 5, std::nullopt}}, "03 016b 0105 00"});
  // Reads as one rule with id 1, the selector Any (00), the selector Role (03) holding Admin (00),
  // and 7f for all permissions.
  cases.push_back(
      {"rules",
       {ControlReply::Rules{
           {Rule{1, {{Selector::Any{}}, {Selector::Role{MemberRole::Admin}}, ALL_PERMISSIONS}}}}},
       "05 01 01 00 0300 7f"});
  cases.push_back(
      {"audit",
       {ControlReply::Audit{
           {{AuditEntry{1, "m", std::nullopt, std::nullopt, rejected_record(), true}}, 4}}},
       "09 01 01 01016d 00 00 " + rejected_record_hex() + " 01 0104"});
  cases.push_back({"users", {ControlReply::Users{{user}}}, "0a 01 " + user_hex});
  cases.push_back({"user added",
                   {ControlReply::UserAdded{user, "t", std::nullopt}},
                   "0b " + user_hex + " 010174 00"});
  cases.push_back(
      {"user removed", {ControlReply::UserRemoved{user, {"d1"}}}, "0c " + user_hex + " 01 026431"});
  cases.push_back({"login prompt",
                   {ControlReply::LoginPrompt{"u", std::nullopt, "c", 600}},
                   "0e 0175 00 0163 d804"});
  cases.push_back(
      {"error", {ControlReply::Error{{ControlErrorCode::Forbidden, "no"}}}, "0f 02 026e6f"});
  cases.push_back({"keys", {ControlReply::Keys{{key}}}, "10 01 " + key_hex});
  cases.push_back({"key revoked", {ControlReply::KeyRevoked{key}}, "11 " + key_hex});
  cases.push_back({"settings", {full_settings()}, "13 01 00 1e 0100 64 0101", true});
  // Absent reports are written as the two bytes 00 02, not as a single 00, so the map size 64
  // (100) stays at the same distance from the activity days as when reports are present.
  cases.push_back({"settings read without a reports record",
                   {ControlReply::Settings{{true, 0}, 30, std::nullopt, 100, std::nullopt}},
                   "13 01 00 1e 0002 64 00",
                   true});
  cases.push_back({"email sent", {ControlReply::EmailSent{600}}, "14 d804"});
  cases.push_back({"signed rules", {ControlReply::SignedRules{9, true}}, "15 0109 01", true});
  cases.push_back({"noted", {ControlReply::Noted{}}, "16"});
  cases.push_back(
      {"relays", {ControlReply::Relays{{{"r"}, true, {"old"}}}}, "17 01 0172 01 01 036f6c64"});
  cases.push_back({"run-as",
                   {ControlReply::RunAs{{{1, 2}, {MachineReport{counting_id(), {{}, {}, 3}}}}}},
                   "18 020102 01 " + counting_id_hex() + " 00 00 03"});
  cases.push_back({"login open", {ControlReply::LoginOpen{"u", 8080, 600}}, "19 0175 903f d804"});
  cases.push_back({"sign-in off", {ControlReply::Sso{std::nullopt, "t"}}, "1a 00 010174"});
  cases.push_back({"connection map", {ControlReply::ConnectionMap{}}, "1b 0000 00 00 00 00 00"});
  cases.push_back({"report now",
                   {ControlReply::ReportNow{{{counting_id(), ReportNowResult::TooOld}}}},
                   "1c 01 " + counting_id_hex() + " 02"});
  return cases;
}

TEST(ControlReply, KindsHaveTheirWireForms) {
  for (const auto& c : reply_wire_cases()) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.reply, c.want);
    // A reply with a tail still decodes when it is cut inside that tail, so the check that each
    // prefix fails would be wrong for it.
    if (!c.has_tail) {
      testing::expect_every_prefix_fails<ControlReply>(hex(c.want));
    }
  }
}

// Runs the lambda once for each index through a fold over the comma operator. An ASSERT returns
// from its own lambda, so a failure in one kind does not stop the kinds after it.
template <std::size_t... I> void check_every_reply_kind(std::index_sequence<I...>) {
  (
      [] {
        SCOPED_TRACE(CONTROL_REPLY_KINDS[I]);
        ControlReply reply;
        // Selects the kind by position and fills it with default values, which is why the index,
        // the first byte and the entry in the name table must all agree.
        reply.value.template emplace<I>();
        auto body = encode(reply);
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)[0], I);
        auto back = decode<ControlReply>(*body);
        ASSERT_TRUE(back) << back.error().chain_text();
        EXPECT_TRUE(*back == reply);
        EXPECT_EQ(control_reply_kind(*back), CONTROL_REPLY_KINDS[I]);
      }(),
      ...);
}

TEST(ControlReply, EveryKindRoundTrips) {
  check_every_reply_kind(std::make_index_sequence<CONTROL_REPLY_KINDS.size()>());
}

// Each body stops early or has a bad byte in its tail, and decoding must still succeed. A bad
// field takes its default, while the fields after it are read from where they start.
TEST(ControlReply, ShortAndMalformedTailsReadAsDefaults) {
  using Settings = ControlReply::Settings;
  struct Case {
    std::string name;
    std::string body;
    ControlReply want;
  };
  // Stops right after the relays, so the list of fallback relays is missing altogether and reads
  // as empty.
  const std::string joined_head = "00 036e6574 " + short_device_hex() + " 01 0172";
  // Shows how many bytes a bad field uses up. The days ffffffff7f need 35 bits, so they read as 0,
  // yet all five bytes are consumed and 07 is still the map size. A map size of five bytes that
  // each announce another one stops there and reads as 0, so 0101 is still the channel Stable.
  // Reports of 01 02 give no record, but both bytes are consumed.
  const std::vector<Case> cases = {
      {"settings that end after the device age",
       "13 01 00",
       {Settings{{true, 0}, 0, std::nullopt, 0, std::nullopt}}},
      {"settings that end after the activity days",
       "13 01 00 1e",
       {Settings{{true, 0}, 30, std::nullopt, 0, std::nullopt}}},
      {"reports bytes 1 and 2: no record, the map size follows them",
       "13 01 00 1e 0102 07",
       {Settings{{true, 0}, 30, std::nullopt, 7, std::nullopt}}},
      {"reports cut after the first byte",
       "13 01 00 1e 01",
       {Settings{{true, 0}, 30, std::nullopt, 0, std::nullopt}}},
      {"activity days that do not fit 32 bits",
       "13 01 00 ffffffff7f 0100 07",
       {Settings{{true, 0}, 0, Reports{true, false}, 7, std::nullopt}}},
      {"a map size that runs past five bytes",
       "13 01 00 1e 0100 8080808080 0101",
       {Settings{{true, 0}, 30, Reports{true, false}, 0, UpdateChannel::Stable}}},
      {"a channel after a presence byte other than 1",
       "13 01 00 1e 0100 07 0201",
       {Settings{{true, 0}, 30, Reports{true, false}, 7, std::nullopt}}},
      {"a channel that does not decode",
       "13 01 00 1e 0100 07 0105",
       {Settings{{true, 0}, 30, Reports{true, false}, 7, std::nullopt}}},
      {"signed rules of only the presence byte",
       "15 00",
       {ControlReply::SignedRules{std::nullopt, false}}},
      {"signed rules whose bool is not 1",
       "15 00 02",
       {ControlReply::SignedRules{std::nullopt, false}}},
      {"joined that ends after the relays",
       joined_head,
       {ControlReply::Joined{"net", short_device(), {"r"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode<ControlReply>(hex(c.body));
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_TRUE(*read == c.want);
    // What was read is written out whole, and reads back the same.
    auto again = encode(*read);
    ASSERT_TRUE(again);
    auto back = decode<ControlReply>(*again);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == c.want);
  }
}

TEST(ControlReply, RequiredFieldsStayStrict) {
  std::string device_with_status_3 = short_device_hex();
  // The status is the byte before the device's last field, expires_ms.
  device_with_status_3.replace(device_with_status_3.size() - 5, 2, "03");
  // Decodes the untouched device first, so that the failure of the first case below can come from
  // the status alone.
  ASSERT_TRUE(decode<ControlReply>(hex("02 01 " + short_device_hex())));
  // Shows where leniency stops. A presence byte of 2 fails in signed rules, though a 2 in the bool
  // after it reads as false. Fallback relays may be missing, but a list that is there must decode:
  // 05ff announces five bytes and has one. The index 1d follows ReportNow's 1c.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a device whose status index is 3", "02 01 " + device_with_status_3},
      {"an approval bool of 2", "13 02 00"},
      {"settings without the device age", "13 01"},
      {"signed rules with a presence byte of 2", "15 02"},
      {"joined fallback relays that do not decode",
       "00 036e6574 " + short_device_hex() + " 01 0172 01 05ff"},
      {"a kind index beyond ReportNow", "1d"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto read = decode<ControlReply>(hex(body));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidData));
  }
}

TEST(SignedRulesStatus, TellsSignedUnsignedAndUnknownApart) {
  struct Case {
    std::string name;
    ControlReply reply;
    SignedRulesStatus want;
  };
  // A version settles the status as signed whatever the bool says. Without one, the bool decides:
  // true means there are no signed rules, false leaves it open, because a reply that lacks the
  // bool also decodes to false.
  const std::vector<Case> cases = {
      {"a newest version", {ControlReply::SignedRules{9, true}}, {SignedRulesStatus::Signed{9}}},
      {"a newest version without the bool",
       {ControlReply::SignedRules{9, false}},
       {SignedRulesStatus::Signed{9}}},
      {"no version from a control plane that keeps signed rules",
       {ControlReply::SignedRules{std::nullopt, true}},
       {SignedRulesStatus::Unsigned{}}},
      {"no version from an older control plane",
       {ControlReply::SignedRules{std::nullopt, false}},
       {SignedRulesStatus::NotKnown{}}},
      {"another reply", {ControlReply::Error{}}, {SignedRulesStatus::NotKnown{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_rules_status(c.reply), c.want);
  }
}

} // namespace
} // namespace quorvel::proto
