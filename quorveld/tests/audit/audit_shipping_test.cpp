#include "quorvel/agent/audit/audit_shipping.h"

#include "../audit_fixture.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::vector<std::uint64_t> seqs(const std::vector<proto::SignedRecord>& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& record : batch) {
    out.push_back(record.record.seq);
  }
  return out;
}

std::deque<RecentRecord> candidates(std::uint64_t first, std::uint64_t last,
                                    std::uint64_t line_length = 100) {
  std::deque<RecentRecord> out;
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    out.push_back({{proto::AuditRecord{1, seq, 0, {}, std::nullopt, {}}, {}}, line_length});
  }
  return out;
}

TEST(AuditShipping, SelectsWithinCountAndBytes) {
  EXPECT_EQ(seqs(select_shippable_records(candidates(1, 300), 0, 256, AUDIT_SHIP_BYTES)).size(),
            256u);
  EXPECT_EQ(seqs(select_shippable_records(candidates(1, 300), 256, 256, AUDIT_SHIP_BYTES)).size(),
            44u);
  EXPECT_TRUE(select_shippable_records(candidates(1, 300), 300, 256, AUDIT_SHIP_BYTES).empty());

  // Five lines of 250000 bytes: four fit a MiB.
  EXPECT_EQ(seqs(select_shippable_records(candidates(1, 5, 250000), 0, 256, AUDIT_SHIP_BYTES)),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));

  // A record too large to ship is passed over; the ones around it still go.
  auto mixed = candidates(1, 3);
  mixed[1].line_length = 300 * 1024;
  EXPECT_EQ(seqs(select_shippable_records(mixed, 0, 256, AUDIT_SHIP_BYTES)),
            (std::vector<std::uint64_t>{1, 3}));

  // The first record goes even when it alone is over the byte limit.
  EXPECT_EQ(seqs(select_shippable_records(candidates(1, 2, 2000), 0, 256, 1000)),
            (std::vector<std::uint64_t>{1}));
}

class AuditShippingFiles : public ::testing::Test {
protected:
  void SetUp() override {
    auto log = *open_audit_log(path(), machine_key(), clock_);
    for (int i = 0; i < 300; ++i) {
      log->append(std::nullopt, control("r"));
    }
    log_id_ = log->log_id();
  }

  fs::path path() const { return folder_.path() / AUDIT_LOG_FILE; }

  // The log as the agent would hold it with only the records from `first` on in memory.
  std::unique_ptr<Audit> log_remembering_from(std::uint64_t first) {
    Audit::State state;
    state.path = path();
    state.log = log_id_;
    auto lines = *open_audit_file(path());
    for (AuditLineRead& line : lines) {
      auto& record = std::get<proto::SignedRecord>(line.outcome);
      state.last = record.record;
      if (record.record.seq >= first) {
        state.recent.push({std::move(record), line.line_length});
      }
    }
    return std::make_unique<Audit>(*mesh::device_signing_keys(machine_key()), std::move(state),
                                   clock_);
  }

  base::testing::TempFolder folder_;
  SettableClock clock_;
  std::uint64_t log_id_ = 0;
};

TEST_F(AuditShippingFiles, ReadsTheFilesWhenMemoryDoesNotReachBack) {
  auto log = log_remembering_from(200);
  // Cursor at 150: 151 to 199 are only in the file.
  EXPECT_EQ(seqs(ship_audit_records(*log, log_id_, 150, 256, AUDIT_SHIP_BYTES)).front(), 151u);
  // Cursor at 199: memory reaches.
  fs::remove(path());
  EXPECT_EQ(seqs(ship_audit_records(*log, log_id_, 199, 256, AUDIT_SHIP_BYTES)).front(), 200u);
  // Files that cannot be read fall back to memory.
  EXPECT_EQ(seqs(ship_audit_records(*log, log_id_, 10, 256, AUDIT_SHIP_BYTES)).front(), 200u);
}

TEST_F(AuditShippingFiles, ACursorOfAnotherLogStartsAtTheRotatedFile) {
  // The first 100 records as if rotated away.
  const auto lines = file_lines(path());
  const std::vector<std::string> older(lines.begin(), lines.begin() + 100);
  const std::vector<std::string> newer(lines.begin() + 100, lines.end());
  write_text(fs::path(path()).concat(".1"), join_lines(older));
  write_text(path(), join_lines(newer));
  auto log = log_remembering_from(200);
  EXPECT_EQ(seqs(ship_audit_records(*log, log_id_ ^ 1, 299, 256, AUDIT_SHIP_BYTES)).front(), 1u);

  fs::remove(fs::path(path()).concat(".1"));
  EXPECT_EQ(seqs(ship_audit_records(*log, log_id_ ^ 1, 299, 256, AUDIT_SHIP_BYTES)).front(), 101u);
  // Nothing after the newest record.
  EXPECT_TRUE(ship_audit_records(*log, log_id_, 300, 256, AUDIT_SHIP_BYTES).empty());
}

} // namespace
} // namespace quorvel::agent
