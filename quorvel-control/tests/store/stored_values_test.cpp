/*
 * Checks the conversions between stored values and their typed or readable forms: update channels,
 * people named by number, audit records, notes about removed activity and parts of signed rules.
 * The tests need no database; they build inputs in memory, and many pair accepted forms with near
 * misses that must be refused or passed through unchanged. record() and hash_hex() supply the
 * audit records and the hashes that the expected texts contain.
 */
#include "quorvel/control/store/stored_values.h"

#include "../store_failure.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

// The time is set to seq, and small values keep log, seq and time at one encoded byte each. The
// byte offsets in the read-back test depend on that.
proto::AuditRecord record(std::uint64_t log, std::uint64_t seq) {
  proto::AuditRecord record;
  record.log = log;
  record.seq = seq;
  record.time_ms = seq;
  record.event.value = proto::AuditEvent::Control{"turned sign-in off"};
  return record;
}

std::string hash_hex(const proto::AuditRecord& record) {
  return base::to_hex(proto::hash_audit_record(record));
}

TEST(StoredValues, UpdateChannelIgnoresSpaceAndCase) {
  // The bytes e2 80 83 are U+2003, a space outside ASCII, so trimming has to understand Unicode.
  // That literal is split before "dev" because a hex escape takes every hex digit that follows and
  // would swallow the d and e.
  struct Case {
    std::string text;
    std::optional<proto::UpdateChannel> want;
  } cases[] = {
      {" stable ", proto::UpdateChannel::Stable},
      {"\nStable\r\n", proto::UpdateChannel::Stable},
      {"DEV", proto::UpdateChannel::Dev},
      {"\xe2\x80\x83"
       "dev",
       proto::UpdateChannel::Dev},
      {"beta", std::nullopt},
      {"", std::nullopt},
      {"st able", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(parse_update_channel(test.text), test.want);
  }
}

TEST(StoredValues, PersonByNumberBecomesTheDirectorysAddress) {
  mesh::Directory directory;
  // 4294967295 is the largest 32-bit unsigned number, so "#4294967295" still finds its person,
  // while "#4294967296" is out of range and must come back as the text it was.
  directory.people = {{3, "ada@example.com", "Ada", 1}, {4294967295, "max@example.com", "Max", 1}};
  struct Case {
    std::string side;
    std::string want;
  } cases[] = {
      {"#3", "ada@example.com"},
      {"#+3", "ada@example.com"},
      {"#003", "ada@example.com"},
      {"#4294967295", "max@example.com"},
      {"#4", "#4"},
      {"#4294967296", "#4294967296"},
      {"#", "#"},
      {"#+", "#+"},
      {"#-3", "#-3"},
      {"#3a", "#3a"},
      {"bob@example.com", "bob@example.com"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.side);
    EXPECT_EQ(person_side_text(test.side, directory), test.want);
  }
}

TEST(StoredValues, CutNoteNamesWhereEachChainWasCut) {
  const std::string machine(64, 'a');
  const proto::AuditRecord device_cut = record(7, 41);
  const proto::AuditRecord control_cut = record(0, 9);
  // Only the first and third entries reach the note. The second has a source that is neither 64
  // hex digits nor "control", and the last has bytes that do not decode; both are left out without
  // failing the whole text.
  const ActivityCut cuts[] = {
      {machine, proto::encode(device_cut).value()},
      {"not a source", proto::encode(device_cut).value()},
      {"control", proto::encode(control_cut).value()},
      {std::string(64, 'b'), {0xff}},
  };
  // 86400000 ms is exactly one day after the epoch, hence 1970-01-02 00:00:00. Each cut is written
  // as source, log, seq and record hash.
  EXPECT_EQ(describe_activity_cuts(cuts, 5, 30, 86400000),
            "removed 5 activity record(s) stored before 1970-01-02 00:00:00 UTC: activity is kept "
            "for 30 days [removed before 86400000; " +
                machine + " 7 41 " + hash_hex(device_cut) + "; control 0 9 " +
                hash_hex(control_cut) + "]");
  EXPECT_EQ(describe_activity_cuts({}, 1, 1, 1767596589000),
            "removed 1 activity record(s) stored before 2026-01-05 07:03:09 UTC: activity is kept "
            "for 1 days [removed before 1767596589000]");
}

TEST(StoredValues, ActivityRecordsReadBackOrAreRefused) {
  const proto::AuditRecord stored = record(1, 2);
  base::Bytes bytes = encode_audit_record(stored).value();
  EXPECT_EQ(decode_audit_record(bytes).value(), stored);
  bytes.push_back(0x00);
  EXPECT_EQ(decode_audit_record(bytes).value(), stored) << "bytes after the record are ignored";

  // The event index sits after log, seq, time (one byte each here), 32 bytes of prev and the
  // absent peer.
  base::Bytes unknown_event = encode_audit_record(stored).value();
  unknown_event[3 + 32 + 1] = 28;
  EXPECT_FALSE(decode_audit_record(unknown_event).has_value());
  base::Bytes bad_option = encode_audit_record(stored).value();
  // Offset 35 holds the marker for the optional peer, and 2 is not a valid marker.
  bad_option[3 + 32] = 2;
  EXPECT_FALSE(decode_audit_record(bad_option).has_value());
  // Twenty bytes end inside prev, 17 bytes into its 32, so this is a truncated record.
  EXPECT_FALSE(decode_audit_record(base::ByteView(bytes).first(20)).has_value());

  proto::AuditRecord not_utf8 = stored;
  not_utf8.event.value = proto::AuditEvent::Control{"\xff"};
  base::Result<base::Bytes> refused = encode_audit_record(not_utf8);
  ASSERT_FALSE(refused.has_value());
  // The encoder's failure stays its own layer beneath the store's text.
  const std::vector<std::string> chain = refused.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.front(), ENCODING_AUDIT);
  EXPECT_EQ(testing::store_error_of(refused.error()).to_string(), refused.error().chain_text());

  const proto::SignedRecord handed_in{stored, base::Bytes(64, 0x5a)};
  EXPECT_EQ(decode_signed_record(proto::encode(handed_in).value()).value(), handed_in);
}

TEST(StoredValues, SignedRulesPartsEncodeOrAreRefused) {
  proto::SignedHeader header;
  header.header.number = 3;
  EXPECT_EQ(encode_signed_rules_part(header).value(), proto::encode(header).value());
  proto::Claim claim;
  claim.name = "\xff";
  // The name is not UTF-8, so encoding fails and the caller gets the store's one fixed text.
  EXPECT_EQ(encode_signed_rules_part(claim),
            base::Result<base::Bytes>(
                StoreError::invalid("a part of the signed rules cannot be read").to_error()));
}

} // namespace
} // namespace quorvel::control
