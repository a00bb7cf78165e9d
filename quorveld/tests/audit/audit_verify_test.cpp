/*
 * Checks what the verifier reports for a log file that was changed after it was written. The
 * fixture writes one good log and keeps its lines; each case then rearranges, damages or signs
 * some of them again, writes them over the file and compares the findings, each a line number with
 * a text. The remaining tests check a checkpoint's signature on its own and a file that is absent.
 */
#include "quorvel/agent/audit/audit_verify.h"

#include "../audit_fixture.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A log of six records written by this machine, the third one a checkpoint.
class AuditVerifyTest : public ::testing::Test {
protected:
  // The switch is on for record 3 alone. The clock does not move, so no further checkpoint falls
  // due in records 4 to 6.
  void SetUp() override {
    auto log = *open_audit_log(path(), machine_key(), clock_);
    for (int i = 1; i <= 6; ++i) {
      log->set_post_quantum(i == 3);
      log->append(std::nullopt, control(fmt::format("record {}", i)));
    }
    lines_ = file_lines(path());
  }

  fs::path path() const { return folder_.path() / AUDIT_LOG_FILE; }

  // Replaces the log file with `lines`. Blank and unreadable lines count towards the total too.
  std::vector<AuditFinding> verify(const std::vector<std::string>& lines) {
    write_text(path(), join_lines(lines));
    auto checked = verify_audit_log_file(path(), *audit_keys_of(machine_key()));
    EXPECT_TRUE(checked);
    EXPECT_EQ(checked->lines, lines.size());
    return checked->findings;
  }

  // `line` with its record changed by `change` and signed again by `keys`.
  static std::string resigned(const std::string& line, const mesh::SigningKeys& keys,
                              mesh::AuditSignatureForm form,
                              const std::function<void(proto::AuditRecord&)>& change) {
    auto record = std::get<proto::SignedRecord>(read_audit_line(line).outcome);
    change(record.record);
    record.sig = *mesh::sign_activity_record(keys, record.record, form);
    // Starts from the old line and copies over only the fields set below. A `change` to another
    // field, such as the time, would leave the line at odds with its new hash.
    Line rewritten = *parse_line(line);
    rewritten.log = fmt::format("{:016x}", record.record.log);
    rewritten.seq = record.record.seq;
    rewritten.prev = base::to_hex(record.record.prev);
    rewritten.event = record.record.event;
    rewritten.hash = base::to_hex(proto::hash_audit_record(record.record));
    rewritten.sig = base::to_hex(record.sig);
    return line_text(rewritten);
  }

  base::testing::TempFolder folder_;
  SettableClock clock_;
  std::vector<std::string> lines_;
};

// `l[i]` is record i + 1, while findings count lines from 1. Each damage should give one finding,
// without others that follow from it: a record with a bad signature is reported, but not the break
// in the chain after it. A garbage line does not break the chain between its neighbours either.
TEST_F(AuditVerifyTest, ReportsEachKindOfDamageOnceWhereItIs) {
  const auto own = *mesh::device_signing_keys(machine_key());
  const auto other = *mesh::device_signing_keys(other_machine_key());
  // The Ed25519 key is this machine's and the post-quantum key is not, so a checkpoint signed with
  // the pair passes only if the second part goes unchecked.
  const mesh::SigningKeys own_ed_other_pq{
      *crypto::Ed25519SecretKey::from_bytes(machine_key().secret().view()), other.pq};
  const auto sig_emptied = [](std::string line) {
    // Moves past the 7 characters of "sig":" and closes the line there, which works because the
    // signature is the last field.
    const std::size_t at = line.find("\"sig\":\"") + 7;
    return line.substr(0, at) + "\"}";
  };

  // One hexadecimal digit of the signature changed.
  const auto sig_flipped = [](std::string line) {
    // The line ends in a quote and a brace, so the third character from the end is the signature's
    // last digit.
    char& digit = line[line.size() - 3];
    digit = digit == '0' ? '1' : '0';
    return line;
  };

  struct Case {
    std::string_view name;
    std::vector<std::string> lines;
    std::vector<AuditFinding> want;
  };
  auto l = lines_;
  const Case cases[] = {
      {"intact", l, {}},
      {"a deleted middle record",
       {l[0], l[1], l[2], l[3], l[5]},
       {{5, "records 5..5 are missing"}}},
      {"older lines removed",
       {l[3], l[4], l[5]},
       {{1, "the log does not start at its first record"}}},
      {"a line of garbage between good records",
       {l[0], l[1], "garbage", l[2], l[3], l[4], l[5]},
       {{3, "not a record: expected value at line 1 column 1"}}},
      {"a blank line and a cut last line",
       {l[0], l[1], "", l[2], l[3], l[4], l[5].substr(0, 50)},
       {{3, "not a record: EOF while parsing a value at line 1 column 1"},
        {7, "not a record: " + parse_line(l[5].substr(0, 50)).error().message()}}},
      {"an edited text with its hash recomputed",
       {l[0],
        resigned(l[1], other, mesh::AuditSignatureForm::Short,
                 [](auto& r) { r.event = control("changed"); }),
        l[2], l[3], l[4], l[5]},
       {{2, "the signature does not verify (not written with this machine's key)"}}},
      {"a record changed and signed again with this machine's key",
       {l[0], l[1],
        resigned(l[2], own, mesh::AuditSignatureForm::Short,
                 [](auto& r) { r.event = control("changed"); }),
        l[3], l[4], l[5]},
       {{4, "does not chain to the previous record (it was changed or removed)"}}},
      {"a tampered signature",
       {l[0], sig_flipped(l[1]), l[2], l[3], l[4], l[5]},
       {{2, "the signature does not verify (not written with this machine's key)"}}},
      {"an unsigned record", {l[0], sig_emptied(l[1]), l[2]}, {{2, "the record is not signed"}}},
      {"a checkpoint whose post-quantum key is not this machine's",
       {l[0], l[1], resigned(l[2], own_ed_other_pq, mesh::AuditSignatureForm::Full, [](auto&) {}),
        l[3]},
       {{3, "the signature does not verify (not written with this machine's key)"}}},
      {"a record repeated",
       {l[0], l[1], l[2], l[2], l[3]},
       {{4, "record 3 repeats or goes back (after 3)"}}},
      {"a record that goes back",
       {l[0], l[1], l[2], l[1]},
       {{4, "record 2 repeats or goes back (after 3)"}}},
      {"another log after this one",
       {l[0], l[1],
        resigned(l[0], own, mesh::AuditSignatureForm::Short, [](auto& r) { r.log ^= 1; })},
       {{3, "a new log starts here (the previous one ended)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.lines), c.want);
  }
}

TEST_F(AuditVerifyTest, ACheckpointVerifiesUnderTheMachinesOwnKeys) {
  const auto lines = *open_audit_file(path());
  const auto keys = *audit_keys_of(machine_key());
  ASSERT_EQ(lines[2].record()->sig.size(), mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES);
  EXPECT_TRUE(verify_audit_signature(keys, *lines[2].record()));
  EXPECT_FALSE(verify_audit_signature(*audit_keys_of(other_machine_key()), *lines[2].record()));
  auto short_sig = *lines[2].record();
  // 100 bytes is neither the short form's 64 nor a checkpoint's full length, so the signature must
  // be turned down even with the right keys.
  short_sig.sig.resize(100);
  EXPECT_FALSE(verify_audit_signature(keys, short_sig));
}

// An absent file has to be an error: an empty list of findings would look the same as an intact
// log.
TEST(AuditVerifyFile, FailsWhenTheFileCannotBeRead) {
  base::testing::TempFolder folder;
  const auto checked =
      verify_audit_log_file(folder.path() / "absent.log", *audit_keys_of(machine_key()));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(base::ErrorKind::NotFound));
}

} // namespace
} // namespace quorvel::agent
