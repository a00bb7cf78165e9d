/*
 * Pins the byte layout of audit events, records, entries and pages, and the hash and signing
 * message built from a record. Each event kind is compared with hand-written hex, then the same
 * hex is used to check that shortened input is refused. One sample record and its hex form are
 * shared by the later tests, so the two helpers must change together. The record's encoding feeds
 * the hash, and the hash feeds the signing message, so a change of layout shows in all three.
 */
#include "quorvel/proto/audit_record.h"

#include "record_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {
namespace {
using namespace record_fixture;
using E = AuditEvent;

Outcome ok(std::string detail = {}) {
  return {Outcome::Ok{std::move(detail)}};
}

// Builds 10.0.0.x, so only the last byte differs in the expected hex: 9 gives 0a000009.
SocketAddress v4_socket(std::uint8_t last, std::uint16_t port) {
  return {Ipv4Address{{10, 0, 0, last}}, port};
}

// A record whose bytes are easy to write out: log 7, seq 1, time 1000 ms, no previous
// record, the counting peer, and a `Control` event.
AuditRecord sample_record() {
  return {7, 1, 1000, {}, counting_id(), E{E::Control{"x"}}};
}
// Numbers are written seven bits at a time, lowest group first, with the high bit set while more
// follow: 1000 is 7 * 128 + 104, which gives e8 07. The 64 zeros are the 32 bytes of the absent
// previous hash, 01 says a peer follows, 0b is the index of Control, and 0178 is the length 1 and
// the letter x.
std::string sample_record_hex() {
  return "07 01 e807 " + std::string(64, '0') + " 01" + std::string(COUNTING_ID_HEX) + " 0b 0178";
}

TEST(AuditEvent, EncodesEachKindAsItsIndexThenItsFields) {
  struct Case {
    std::string_view name;
    AuditEvent event;
    std::string_view want;
  };
  // The first byte is the kind's index in the variant, so reordering the kinds would change stored
  // bytes. Texts and lists start with their length, and an optional value with 00 or 01. An
  // outcome is 00 for ok, 01 for refused or 02 for failed, followed by its text, so a plain ok is
  // 00 00. Ports use the same variable-length form as other numbers: 8080 is 63 * 128 + 16,
  // written 90 3f.
  const Case cases[] = {
      {"rejected is its tag alone", E{E::Rejected{}}, "00"},
      {"denied", E{E::Denied{Permission::Write, "up"}}, "01 03 027570"},
      {"exec with a folder", E{E::Exec{{"ls", "-l"}, "/", ok()}},
       "02 02 026c73 022d6c 01 012f 00 00"},
      {"exec without a folder", E{E::Exec{{}, std::nullopt, {Outcome::Failed{"e"}}}},
       "02 00 00 02 0165"},
      {"shell start", E{E::ShellStart{"s", "sh", {Outcome::Refused{"no"}}}},
       "03 0173 027368 01 026e6f"},
      {"shell attach", E{E::ShellAttach{"s"}}, "04 0173"},
      {"shell end", E{E::ShellEnd{"s", "r"}}, "05 0173 0172"},
      {"stat", E{E::Stat{"/", ok()}}, "06 012f 00 00"},
      {"list", E{E::List{"/", ok("3")}}, "07 012f 00 0133"},
      {"download", E{E::Download{"/", 300, ok()}}, "08 012f ac02 00 00"},
      {"upload", E{E::Upload{"/", 1, ok()}}, "09 012f 01 00 00"},
      {"revoked", E{E::Revoked{2}}, "0a 02"},
      {"control", E{E::Control{"x"}}, "0b 0178"},
      {"rejected more", E{E::RejectedMore{5, 2}}, "0c 05 02"},
      {"screen start", E{E::ScreenStart{"s", true, ok()}}, "0d 0173 01 00 00"},
      {"screen end", E{E::ScreenEnd{"s", "r"}}, "0e 0173 0172"},
      {"port open", E{E::PortOpen{8080, ok()}}, "0f 903f 00 00"},
      {"port close", E{E::PortClose{22, 1, 2, 3, "r"}}, "10 16 01 02 03 0172"},
      {"network use", E{E::NetworkUse{53, true, ok()}}, "11 35 01 00 00"},
      {"network end", E{E::NetworkEnd{1, 2, 3, "r"}}, "12 01 02 03 0172"},
      {"subnet use over IPv4", E{E::SubnetUse{v4_socket(9, 443), false, ok()}},
       "13 00 0a000009 bb03 00 00 00"},
      {"subnet end over IPv6",
       E{E::SubnetEnd{
           {Ipv6Address{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 53},
           true,
           1,
           2,
           3}},
       "14 01 20010db8000000000000000000000001 35 01 01 02 03"},
      {"device open", E{E::DeviceOpen{"COM3", ok()}}, "15 04434f4d33 00 00"},
      {"device close", E{E::DeviceClose{"p", 1, 2, "r"}}, "16 0170 01 02 0172"},
      {"exit use", E{E::ExitUse{ok()}}, "17 00 00"},
      {"exit end", E{E::ExitEnd{1, 2, 3}}, "18 01 02 03"},
      {"usb import", E{E::UsbImport{"1-2", "d", ok()}}, "19 03312d32 0164 00 00"},
      {"usb release", E{E::UsbRelease{"b", 1, 2, "r"}}, "1a 0162 01 02 0172"},
      {"run-as password, ok without detail", E{E::RunAsPassword{"a", ok()}}, "1b 0161 00 00"},
  };
  // Indexes 00 to 1b make 28 kinds. A new kind stops the build here, a reminder to give it a row
  // above.
  static_assert(std::variant_size_v<decltype(AuditEvent::value)> == 28);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.event, c.want);
    expect_every_prefix_fails<AuditEvent>(hex(c.want));
  }
}

TEST(AuditEvent, RefusesAnUnknownKindAndAnUnknownOutcome) {
  // 1c is 28, one past the last index. In the second input 17 is a valid kind that holds just an
  // outcome, and 03 is one past the three outcomes; the closing 00 supplies an empty text, so the
  // input is not merely too short.
  EXPECT_FALSE(decode<AuditEvent>(hex("1c")));
  EXPECT_FALSE(decode<AuditEvent>(hex("17 03 00")));
}

TEST(AuditRecord, WritesThePeerAsAPresenceByteAndRawBytes) {
  AuditRecord record = sample_record();
  expect_wire_form(record, sample_record_hex());
  expect_every_prefix_fails<AuditRecord>(hex(sample_record_hex()));

  // Without a peer the presence byte turns to 00 and no id bytes follow it.
  record.peer.reset();
  expect_wire_form(record, "07 01 e807 " + std::string(64, '0') + " 00 0b 0178");
}

TEST(AuditRecord, HashIsBlake3OfTheEncoding) {
  // Cross-checked with b3sum over the fixture's bytes.
  EXPECT_EQ(base::to_hex(hash_audit_record(sample_record())),
            "00c64f83830ee85f609c49b6a9de1fc18ff5c8211b00bcea06fb498896d0a7f8");
}

TEST(AuditRecord, RecordThatCannotBeEncodedHashesAsTheEmptyInput) {
  AuditRecord record = sample_record();
  // The byte ff can never occur in UTF-8, so this text makes the encoding fail. The hash call then
  // yields the BLAKE3 digest of zero bytes, not an error.
  record.event = E{E::Control{"\xff"}};
  EXPECT_EQ(base::to_hex(hash_audit_record(record)),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(AuditRecord, SigningMessageIsTheLabelThenTheHash) {
  const auto message = audit_signing_message(sample_record());
  // 56 is 24 bytes of label plus 32 bytes of hash. The size is asserted first because the slices
  // below read at fixed offsets.
  ASSERT_EQ(message.size(), 56u);
  EXPECT_EQ(base::as_text(base::ByteView(message).first(24)), AUDIT_SIGNING_LABEL);
  const auto hash = hash_audit_record(sample_record());
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), message.begin() + 24));

  // Any change of the record changes what is signed.
  AuditRecord later = sample_record();
  // The sequence number is part of the encoding, so changing it alone changes the hash and with it
  // the last 32 message bytes.
  later.seq = 2;
  EXPECT_NE(audit_signing_message(later), message);
}

TEST(AuditEntry, CarriesTheSignedRecordBetweenItsNames) {
  // The three names show both forms of an optional text: "web" is 01 03 776562, the missing one is
  // a single 00, and "anna" is 01 04 616e6e61. The signature follows the record as length 02 and
  // its two bytes.
  AuditEntry entry{9, "web", std::nullopt, "anna", {sample_record(), {0xaa, 0xbb}}, true};
  const std::string want = "09 01 03776562 00 01 04616e6e61 " + sample_record_hex() + " 02aabb 01";
  expect_wire_form(entry, want);

  // A page is a count, its entries, then an optional number: 01 09 when it is 9, a lone 00 when it
  // is absent.
  AuditPage page{{entry}, 9};
  expect_wire_form(page, "01 " + want + " 01 09");
  expect_every_prefix_fails<AuditPage>(hex("01 " + want + " 01 09"));
  expect_wire_form(AuditPage{}, "00 00");
  expect_round_trip(page);
}

} // namespace
} // namespace quorvel::proto
