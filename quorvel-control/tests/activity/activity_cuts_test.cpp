/*
 * Checks that pruning drops activity past a network's keep time and leaves, for each source, its
 * newest removed record as a cut from which the hash chain can go on. The fixture fills two
 * networks with rows at chosen storing times; the tests then prune at a simulated clock and
 * compare the surviving rows, the cuts and the note that the control plane writes about the
 * removal. The rows must be taken in by rising storing time, because the tests pick them by
 * position.
 */
#include "activity/activity_cuts.h"

#include "../activity_fixture.h"
#include "activity/activity_records.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using detail::DAY_MS;
using testing::ActivityTest;
using testing::control_keys;
using testing::DeviceLog;
using testing::NETWORK;
using testing::OTHER_NETWORK;
using testing::peer_keys;
using testing::StoredRow;

// Three sources of one network keep activity for 30 days: the sending device with records
// from days 1 and 35, the laptop with records from day 2 only, and the control plane with a
// record from day 3; the other network keeps everything.
class PruneTest : public ActivityTest {
protected:
  // Thirty days before day 40 is day 10, so the rows stored on days 1 to 3 are past the cut-off
  // and the row from day 35 is kept.
  static constexpr std::uint64_t NOW = 40 * DAY_MS;
  static constexpr std::uint64_t CUT_OFF = 10 * DAY_MS;

  proto::Device laptop_{.id = peer_keys().id(), .name = "laptop", .user = "ann@example.com"};
  DeviceLog laptop_log_{peer_keys()};

  void SetUp() override {
    ActivityTest::SetUp();
    db_.exec("UPDATE networks SET keep_activity_days = 30 WHERE id = '" + std::string(NETWORK) +
             "'");
    // The arguments of `next` are the records' own times in milliseconds, far below the storing
    // time passed last. Pruning goes by the storing time: the record with time 5 survives because
    // it is stored on day 35. A braced list is evaluated left to right, so the sequence numbers
    // rise within a batch.
    take_in({log_.next(1), log_.next(2)}, 1 * DAY_MS);
    take_in_from(laptop_, {laptop_log_.next(3), laptop_log_.next(4)}, 2 * DAY_MS);
    append(NETWORK, "changed settings", 3 * DAY_MS);
    take_in({log_.next(5)}, 35 * DAY_MS);
    append(OTHER_NETWORK, "elsewhere", 1 * DAY_MS);
  }

  std::uint64_t prune(std::uint64_t now_ms = NOW) {
    base::Result<std::uint64_t> removed =
        prune_old_activity(store_, NETWORK, now_ms, &control_keys());
    EXPECT_TRUE(removed.has_value()) << removed.error().chain_text();
    return removed.value_or(0);
  }

  // Each cut as its source and record.
  std::vector<std::pair<std::string, proto::AuditRecord>> cuts() {
    std::vector<std::pair<std::string, proto::AuditRecord>> found;
    const std::vector<ActivityCut> listed =
        detail::list_activity_cuts(store_.connection(), NETWORK).value();
    found.reserve(listed.size());
    for (const ActivityCut& cut : listed) {
      found.emplace_back(cut.source, decode_audit_record(cut.record).value());
    }
    return found;
  }
};

TEST_F(PruneTest, RemovesOldRecordsOfEverySourceAndKeepsTheNewestAsItsCut) {
  // In storing order, indexes 0 and 1 are the sending device's, 2 and 3 the laptop's, 4 the
  // control plane's and 5 the device's record from day 35.
  const std::vector<StoredRow> before = rows();
  ASSERT_EQ(before.size(), 6u);
  const std::vector<StoredRow> elsewhere = rows(OTHER_NETWORK);

  EXPECT_EQ(prune(), 5u);

  const std::vector<StoredRow> after = rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].record, before[5].record);
  const proto::AuditRecord& note = after[1].record;
  EXPECT_EQ(after[1].source, "control");
  EXPECT_EQ(note.time_ms, NOW);
  // The note continues the control plane's chain over its removed record.
  EXPECT_EQ(note.seq, before[4].record.seq + 1);
  EXPECT_EQ(note.prev, proto::hash_audit_record(before[4].record));
  EXPECT_EQ(after[1].sig.size(), mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES);
  EXPECT_EQ(rows(OTHER_NETWORK).size(), elsewhere.size());

  // The newest removed record of each source, in order of the source's text.
  std::vector<std::pair<std::string, proto::AuditRecord>> want;
  for (std::size_t removed : {1, 3, 4}) {
    want.emplace_back(before[removed].source, before[removed].record);
  }
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(cuts(), want);

  const auto* text = std::get_if<proto::AuditEvent::Control>(&note.event.value);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->action.starts_with(
      "removed 5 activity record(s) stored before 1970-01-11 00:00:00 UTC: activity is kept for "
      "30 days [removed before 864000000; "))
      << text->action;
  EXPECT_EQ(text->action,
            describe_activity_cuts(detail::list_activity_cuts(store_.connection(), NETWORK).value(),
                                   5, 30, CUT_OFF));
}

TEST_F(PruneTest, RunsAgainWithoutEffectAndLeavesNewerSourcesAndTheirCuts) {
  ASSERT_EQ(prune(), 5u);
  const auto first_cuts = cuts();
  const std::vector<StoredRow> after_first = rows();

  EXPECT_EQ(prune(), 0u);
  take_in_from(laptop_, {laptop_log_.next(41)}, NOW);
  // One day later the cut-off is day 11, still before days 35 and 40. A run that removes nothing
  // must not add a note either, so the row count below grows by the laptop's new record alone.
  EXPECT_EQ(prune(NOW + DAY_MS), 0u);
  EXPECT_EQ(cuts(), first_cuts);
  EXPECT_EQ(rows().size(), after_first.size() + 1);

  // A network that keeps everything, and one that is not there.
  EXPECT_EQ(prune_old_activity(store_, OTHER_NETWORK, NOW * 10, &control_keys()),
            base::Result<std::uint64_t>(0));
  EXPECT_EQ(rows(OTHER_NETWORK).size(), 1u);
  EXPECT_EQ(
      testing::store_error_of(prune_old_activity(store_, "ffffffffffffffff", NOW, nullptr).error()),
      StoreError::no_rows());
}

TEST_F(PruneTest, AChainWhoseRecordsAreAllRemovedGoesOnFromItsCut) {
  ASSERT_EQ(prune(), 5u);
  // Both laptop rows are gone by now, yet the position is still log 7 with record 3 next, since
  // the cut holds record 2.
  EXPECT_EQ(next_activity_seq(store_, NETWORK, peer_keys().id()), (ActivityLogPosition{7, 3}));
  take_in_from(laptop_, {laptop_log_.next(NOW)}, NOW);
  const StoredRow resumed = rows().back();
  EXPECT_EQ(resumed.record.seq, 3u);
  EXPECT_TRUE(resumed.chain_ok);
}

} // namespace
} // namespace quorvel::control
