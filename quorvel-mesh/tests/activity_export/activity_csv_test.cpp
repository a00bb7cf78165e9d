/*
 * Pins the CSV export of activity from the single field up to the file on disk: quoting, times,
 * the whole text with its header, and the writing itself. Expected text is spelled out by hand
 * except for the record hash, which hash_text computes from the same records that record_of
 * builds. A change of column order, line ending or byte order mark therefore shows up here.
 */
#include "quorvel/mesh/activity_export/activity_csv.h"
#include "quorvel/mesh/activity_export/csv_field.h"

#include "quorvel/sys/part_file.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

TEST(QuoteCsvField, QuotesWhatBreaksALineAndDefusesFormulas) {
  struct Case {
    std::string field;
    std::string want;
  };
  // Spreadsheets may run a cell that starts like a formula, so such a field gets an apostrophe and
  // quotes. Only the first character counts: -42 is changed although it is a number, while a space
  // before the equals sign leaves the field alone. Inner quotes are doubled as usual.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain words", "plain words"},
      {"42", "42"},
      {"true", "true"},
      {"-42", "\"'-42\""},
      {"+1", "\"'+1\""},
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"@here", "\"'@here\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"=\"a\",b", "\"'=\"\"a\"\",b\""},
      // A line feed is no formula starter.
      {"\nx", "\"\nx\""},
      {"a\r\nb", "\"a\r\nb\""},
      {"a,b", "\"a,b\""},
      {"a\"b", "\"a\"\"b\""},
      {" =x", " =x"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(quote_csv_field(c.field), c.want);
  }
}

TEST(ActivityCsv, DatesInUtcWithMilliseconds) {
  struct Case {
    std::uint64_t ms;
    std::string want;
  };
  // The cases are the epoch, a leap day in a century year, the last millisecond of a year and the
  // first moment that needs a five-digit year.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'827'696'789, "2000-02-29T12:34:56.789Z"},
      {1'767'225'599'999, "2025-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_csv_time(c.ms), c.want);
  }
}

// Only the sequence number varies, which is enough to give each record a hash of its own.
proto::AuditRecord record_of(std::uint64_t seq) {
  proto::AuditRecord record;
  record.log = 0xab;
  record.seq = seq;
  record.event.value = proto::AuditEvent::ShellAttach{"s1"};
  return record;
}

// The hash covers the encoded record, not the texts shown in the row.
std::string hash_text(const proto::AuditRecord& record) {
  return base::to_hex(crypto::blake3(*proto::encode(record)));
}

TEST(ActivityCsv, WritesOneQuotedLinePerEntryAfterTheHeader) {
  const std::string head = "\xEF\xBB\xBFtime_utc,person,email,device,machine,kind,event,"
                           "signature_ok,chain_ok,log,sequence,device_id,record_hash\r\n";
  // Three bytes of UTF-8 byte order mark, then 106 characters including the final CR LF. The
  // escape before time_utc ends there only because t is no hex digit; a first column starting with
  // a to f would be read into it.
  EXPECT_EQ(head.size(), 3u + 106u);
  // With no rows the header still stands alone.
  EXPECT_EQ(activity_csv_text({}, {}, {}), head);

  std::vector<ActivityExportRow> rows(3);
  rows[0].record = record_of(7);
  rows[0].kind = "command";
  rows[0].event = "=cmd|' /C calc'!A0";
  rows[0].log = 0xab;
  rows[0].sequence = 7;
  rows[0].time_ms = 1'767'225'599'999;
  // The bytes not given are zero, so the column shows 1122 followed by 60 zeros.
  rows[0].device_id = proto::EndpointId(proto::EndpointId::Array{0x11, 0x22});
  rows[0].machine = "db";
  rows[0].device = "Ann's \"laptop\"";
  rows[0].email = "ann@example.com";
  rows[0].signature_ok = true;
  rows[0].chain_ok = true;
  rows[0].id = 1;
  // No person, machine or device: the control plane's own entry.
  rows[1].record = record_of(8);
  rows[1].kind = "network";
  rows[1].event = "ran a, b";
  rows[1].sequence = 8;
  rows[1].chain_ok = true;
  // This id is the one passed as {2} below, which turns the row's good chain into false in the
  // text.
  rows[1].id = 2;
  // The log and sequence columns come from the row, not the record: this record has sequence 9,
  // but the row's own field is unset and prints 0.
  rows[2].record = record_of(9);
  rows[2].kind = "shell";
  rows[2].event = "opened a shell";
  rows[2].email = "bob@example.com";
  rows[2].id = 3;

  // Names are found by email. Of the two entries for Ann the first wins, with its outer spaces
  // trimmed; Bob's name is blank, so his email stands in for it.
  std::vector<Entry> people(3);
  people[0].email = "ann@example.com";
  people[0].name = "  Ann Smith ";
  people[1].email = "ann@example.com";
  people[1].name = "Someone Else";
  people[2].email = "bob@example.com";
  people[2].name = "   ";

  const std::string text = activity_csv_text(rows, people, {2});
  EXPECT_EQ(text,
            head +
                "2025-12-31T23:59:59.999Z,Ann Smith,ann@example.com,\"Ann's \"\"laptop\"\"\",db,"
                "command,\"'=cmd|' /C calc'!A0\",true,true,00000000000000ab,7,"
                "1122000000000000000000000000000000000000000000000000000000000000," +
                hash_text(rows[0].record) + "\r\n" +
                // Its chain was good, but the page found the log broken at it.
                "1970-01-01T00:00:00.000Z,,,,control,network,\"ran a, b\",false,false,"
                "0000000000000000,8,," +
                hash_text(rows[1].record) + "\r\n" +
                "1970-01-01T00:00:00.000Z,bob@example.com,bob@example.com,,control,shell,"
                "opened a shell,false,false,0000000000000000,0,," +
                hash_text(rows[2].record) + "\r\n");
}

TEST(ActivityCsv, TheFileAppearsWholeOrNotAtAll) {
  base::testing::TempFolder folder;
  const std::filesystem::path file = folder.path() / "activity.csv";
  std::vector<ActivityExportRow> rows(1);
  rows[0].record = record_of(1);
  ASSERT_TRUE(export_activity_csv(file, rows, {}, {}));
  EXPECT_EQ(base::as_text(sys::read_file(file).value()), activity_csv_text(rows, {}, {}));
  // The text goes through a part file beside the target, and none may be left after success.
  EXPECT_FALSE(std::filesystem::exists(sys::part_file_of(file)));

  // The parent folder does not exist, so the export has to fail, and the message names the
  // requested file rather than its part file.
  const std::filesystem::path missing = folder.path() / "gone" / "activity.csv";
  const base::Result<void> failed = export_activity_csv(missing, rows, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "creating " + missing.string());
}

} // namespace
} // namespace quorvel::mesh
