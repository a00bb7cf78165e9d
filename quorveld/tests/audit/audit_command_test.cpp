/*
 * Runs the audit command on a temporary folder and checks the lines it prints and the result it
 * ends with, both when listing records and when verifying the chain. The fixture puts a device key
 * in the folder and writes signed records under the same key. Tests then damage the log or remove
 * the key before running the command.
 */
#include "quorvel/agent/audit/audit_command.h"

#include "../audit_fixture.h"

#include "quorvel/agent/audit/audit_verify.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class AuditCommandTest : public ::testing::Test {
protected:
  // The command is given just the folder, so the key that opened the log must lie there for
  // verification to find it.
  void SetUp() override {
    ASSERT_TRUE(sys::write_new_file(folder_.path() / mesh::DEVICE_KEY_FILE,
                                    machine_key().secret().view(), sys::FileSecrecy::Secret));
  }

  fs::path log_path() const { return folder_.path() / AUDIT_LOG_FILE; }

  // Counting starts at 1 on a fresh log, so the text "record 31" belongs to sequence number 31.
  void write_records(int count) {
    auto log = *open_audit_log(log_path(), machine_key(), clock_);
    for (int i = 1; i <= count; ++i) {
      log->append(std::nullopt, control(fmt::format("record {}", i)));
    }
  }

  // What the command printed, line by line, and how it ended.
  std::pair<std::vector<std::string>, base::Result<void>> run(AuditCommand command) {
    std::vector<std::string> lines;
    // The line arrives as a view, so the callback stores a copy that outlives the call.
    auto ended = run_audit_command(folder_.path(), command,
                                   [&](std::string_view line) { lines.emplace_back(line); });
    return {lines, ended};
  }

  base::testing::TempFolder folder_;
  SettableClock clock_{0};
};

TEST_F(AuditCommandTest, WithoutALogSaysSoAndSucceeds) {
  for (const bool verify : {false, true}) {
    auto [lines, ended] = run({verify, 50});
    EXPECT_TRUE(ended);
    EXPECT_EQ(lines, std::vector<std::string>{"no audit log yet (" + log_path().string() + ")"});
  }
}

TEST_F(AuditCommandTest, PrintsTheNewestRecordsAsColumns) {
  write_records(80);
  auto [tail, ended] = run({false, 50});
  ASSERT_TRUE(ended);
  ASSERT_EQ(tail.size(), 50u);
  // The last 50 of 80 records start at 80 - 50 + 1 = 31. The clock stands at 0, hence 1970, and a
  // record without a peer shows a dash.
  EXPECT_EQ(tail.front(), "    31  1970-01-01 00:00:00Z  -             record 31");
  // A count of 0 means no limit, and a count above the log's length gives the whole log.
  EXPECT_EQ(run({false, 0}).first.size(), 80u);
  EXPECT_EQ(run({false, 100}).first.size(), 80u);
}

TEST_F(AuditCommandTest, ColumnsOfPeerTimeAndLongNumbers) {
  // Seven digits overflow the six-wide number column and push the rest along instead of being cut.
  // The line break is printed as an escape, so one record stays on one line.
  proto::AuditRecord record{
      1, 1234567, 1700000000000, {}, machine_key().id(), control("line\nbreak")};
  const std::string peer = base::to_hex(base::ByteView(machine_key().id().bytes()).first(6));
  EXPECT_EQ(audit_listing_line(record),
            "1234567  2023-11-14 22:13:20Z  " + peer + "  line\\nbreak");
}

TEST_F(AuditCommandTest, AnUnreadableLineIsShownWithItsProblem) {
  write_records(2);
  // Listing still succeeds with a broken last line, while verifying fails on one.
  write_text(log_path(), read_text(log_path()) + "{\n");
  auto [lines, ended] = run({false, 0});
  ASSERT_TRUE(ended);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("     ?  (unreadable line: not a record: EOF while parsing"))
      << lines[2];
}

TEST_F(AuditCommandTest, VerifyReportsAnIntactChainOrEachProblem) {
  write_records(3);
  {
    auto [lines, ended] = run({true, 50});
    ASSERT_TRUE(ended) << ended.error().chain_text();
    EXPECT_EQ(lines,
              std::vector<std::string>{"3 records, chain intact (" + log_path().string() + ")"});
  }
  auto lines = file_lines(log_path());
  lines.insert(lines.begin() + 1, "");
  write_text(log_path(), join_lines(lines));
  auto [printed, ended] = run({true, 50});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "1 of 4 lines have problems");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "line 2: not a record: EOF while parsing a value at line 1 column 1");
}

TEST_F(AuditCommandTest, VerifyNeverMakesADeviceKey) {
  write_records(1);
  // Verifying with a newly made key would be meaningless, so a missing key must end in NotFound
  // and leave no file.
  fs::remove(folder_.path() / mesh::DEVICE_KEY_FILE);
  auto [lines, ended] = run({true, 50});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(base::ErrorKind::NotFound));
  EXPECT_FALSE(fs::exists(folder_.path() / mesh::DEVICE_KEY_FILE));
}

} // namespace
} // namespace quorvel::agent
