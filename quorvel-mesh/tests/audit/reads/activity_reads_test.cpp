#include "quorvel/mesh/audit/reads/activity_reads.h"
#include "quorvel/mesh/audit/reads/whole_log_read.h"

#include "quorvel/proto/audit_text.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace quorvel::mesh {
namespace {

// A control plane's log answering pages by its rules: ascending by id after `after`, or newest
// first by time and id; `next` on an ascending page with more after it. Every query is kept.
struct FakeLog {
  std::vector<proto::AuditEntry> entries; // ascending by id
  std::vector<proto::AuditQuery> asked;
  // When set, every ascending page's `next` is this.
  std::optional<std::uint64_t> stuck_next;

  proto::AuditPage answer(const proto::AuditQuery& query) {
    asked.push_back(query);
    std::vector<proto::AuditEntry> matching;
    for (const proto::AuditEntry& entry : entries) {
      if (query.source && entry.source != query.source) {
        continue;
      }
      if (entry.signed_record.record.time_ms < query.since_ms.value_or(0)) {
        continue;
      }
      matching.push_back(entry);
    }
    proto::AuditPage page;
    if (!query.oldest_first) {
      std::stable_sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
        const auto ta = a.signed_record.record.time_ms;
        const auto tb = b.signed_record.record.time_ms;
        return ta != tb ? ta > tb : a.id > b.id;
      });
      matching.resize(std::min<std::size_t>(matching.size(), query.limit));
      page.entries = std::move(matching);
      return page;
    }
    for (const proto::AuditEntry& entry : matching) {
      if (entry.id > query.after.value_or(0)) {
        if (page.entries.size() == query.limit) {
          page.next = page.entries.back().id;
          break;
        }
        page.entries.push_back(entry);
      }
    }
    if (stuck_next) {
      page.next = stuck_next;
    }
    return page;
  }
};

boost::asio::awaitable<base::Result<proto::AuditPage>> answer_from(std::shared_ptr<FakeLog> log,
                                                                   proto::AuditQuery query) {
  co_return log->answer(query);
}

proto::AuditEntry entry_with(std::uint64_t id, std::uint64_t time_ms) {
  proto::AuditEntry entry;
  entry.id = id;
  entry.signed_record.record.time_ms = time_ms;
  return entry;
}

std::vector<std::uint64_t> ids_of(const std::vector<proto::AuditEntry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : entries) {
    ids.push_back(entry.id);
  }
  return ids;
}

std::vector<std::uint64_t> id_range(std::uint64_t high, std::uint64_t low) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = high; id >= low && id != 0; --id) {
    ids.push_back(id);
  }
  return ids;
}

class ActivityReadsTest : public ::testing::Test {
protected:
  ActivityReadQuery read() {
    return {{}, {}, [log = log_](proto::AuditQuery query) {
              return answer_from(log, query);
            }};
  }
  // Entries with every id in [low, high], time = id.
  void fill(std::uint64_t low, std::uint64_t high) {
    for (std::uint64_t id = low; id <= high; ++id) {
      log_->entries.push_back(entry_with(id, id));
    }
  }
  template <class T> T run(boost::asio::awaitable<base::Result<T>> task) {
    auto result = transport::testing::run(io_, std::move(task));
    EXPECT_TRUE(result && *result) << (result && !*result ? result->error().chain_text() : "");
    return result && *result ? std::move(**result) : T{};
  }
  std::string failure(boost::asio::awaitable<base::Result<OlderActivity>> task) {
    auto result = transport::testing::run(io_, std::move(task));
    return result && !*result ? result->error().chain_text() : "no failure";
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
};

TEST_F(ActivityReadsTest, NewerReadFollowsPagesOfAThousandAndGivesTheNewestFirst) {
  fill(1, 2500);
  const auto entries = run(read_newer_activity(read(), 400));
  EXPECT_EQ(ids_of(entries), id_range(2500, 401));
  ASSERT_EQ(log_->asked.size(), 3u);
  EXPECT_EQ(log_->asked[0].after, 400u);
  EXPECT_EQ(log_->asked[1].after, 1400u);
  EXPECT_EQ(log_->asked[0].limit, 1000u);
  EXPECT_TRUE(log_->asked[0].oldest_first);
}

TEST_F(ActivityReadsTest, APageThatDoesNotGoPastItsAfterFailsTheReadWithNothing) {
  fill(1, 20);
  log_->stuck_next = 4096;
  proto::AuditEntry far = entry_with(5000, 5000);
  log_->entries.push_back(far);
  // The first page ends below 4096, so its next (4096) goes on; the next page after 4096 answers
  // 4096 again.
  auto result = transport::testing::run(io_, read_newer_activity(read(), 0));
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().chain_text(),
            "the control plane did not continue the audit log after entry 4096");
  // The latest read's first page is newest first; the newer read after its highest id (5000)
  // then gets a page that points back to 4096.
  EXPECT_EQ(failure(read_latest_activity(read())),
            "the control plane did not continue the audit log after entry 5000");
}

TEST_F(ActivityReadsTest, OlderReadsOfNothingAskNothing) {
  fill(1, 50);
  struct Case {
    std::uint64_t before, want, cursor;
  };
  for (const Case& c : {Case{0, 200, 1}, Case{1, 200, 1}, Case{0, 0, 1}, Case{37, 0, 37}}) {
    log_->asked.clear();
    const OlderActivity older = run(read_older_activity(read(), c.before, c.want));
    EXPECT_TRUE(older.entries.empty()) << c.before << " " << c.want;
    EXPECT_EQ(older.cursor, c.cursor) << c.before << " " << c.want;
    EXPECT_TRUE(log_->asked.empty()) << c.before << " " << c.want;
  }
}

TEST_F(ActivityReadsTest, AnOlderReadAsksOnlyTheWindowsBelowItsCursor) {
  fill(1, 1500);
  const OlderActivity older = run(read_older_activity(read(), 1000, 200));
  EXPECT_EQ(ids_of(older.entries), id_range(999, 800));
  EXPECT_EQ(older.cursor, 800u);
  ASSERT_EQ(log_->asked.size(), 1u);
  EXPECT_EQ(log_->asked[0].after, 799u);
  EXPECT_EQ(log_->asked[0].limit, 200u);
}

TEST_F(ActivityReadsTest, RecordsAtOrAboveTheWindowsEndAreLeftToTheNewerReads) {
  // The fake answers the window's query after 899 with ids 900..999 and, its limit being 100,
  // stops; a control plane that ignores the id bound and answers higher ids is shown here by
  // ids above the cursor in the same page.
  log_->entries = {entry_with(950, 1), entry_with(1200, 2), entry_with(1300, 3)};
  const OlderActivity older = run(read_older_activity(read(), 1000, 100));
  EXPECT_EQ(ids_of(older.entries), (std::vector<std::uint64_t>{950}));
}

TEST_F(ActivityReadsTest, ThinWindowsGrowFourfoldAndAFullOneKeepsItsWidth) {
  // Below 10000 only five records, far down: every window is thin and the next four times wider.
  for (std::uint64_t id = 7600; id < 7900; id += 60) {
    log_->entries.push_back(entry_with(id, id)); // 5 in [7500, 7900)
  }
  std::sort(log_->entries.begin(), log_->entries.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  const OlderActivity sparse = run(read_older_activity(read(), 10000, 100));
  // 100, 400, 1600, 6400 wide: the last window reaches down to id 1 (lower saturates at 1).
  std::vector<std::uint64_t> afters;
  for (const auto& query : log_->asked) {
    afters.push_back(*query.after);
  }
  EXPECT_EQ(afters, (std::vector<std::uint64_t>{9899, 9499, 7899, 1499, 0}));
  EXPECT_EQ(sparse.entries.size(), 5u);
  EXPECT_EQ(sparse.cursor, 1u);

  log_->entries.clear();
  log_->asked.clear();
  fill(1, 1950);
  // The first window of 150 ids yields 100 records, not thin: the second is 150 wide again, and
  // it is kept whole though it brings more than were still wanted.
  const OlderActivity dense = run(read_older_activity(read(), 2001, 150));
  afters.clear();
  for (const auto& query : log_->asked) {
    afters.push_back(*query.after);
  }
  EXPECT_EQ(afters, (std::vector<std::uint64_t>{1850, 1700}));
  EXPECT_EQ(ids_of(dense.entries), id_range(1950, 1701));
  EXPECT_EQ(dense.cursor, 1701u);
}

TEST_F(ActivityReadsTest, TheLatestReadIsTheNewestFiftyWhatCameAfterAndOlderToTwoHundred) {
  fill(1, 300);
  // Times out of id order: the newest by time is id 10.
  log_->entries[9].signed_record.record.time_ms = 10'000;
  const OlderActivity latest = run(read_latest_activity(read()));
  ASSERT_GE(log_->asked.size(), 2u);
  EXPECT_FALSE(log_->asked[0].oldest_first);
  EXPECT_EQ(log_->asked[0].limit, 50u);
  EXPECT_FALSE(log_->asked[0].after);
  // The first page's highest id is 300; nothing is newer; windows below 301 to 200 records.
  EXPECT_EQ(ids_of(latest.entries), id_range(300, 101));
  EXPECT_EQ(latest.cursor, 101u);
}

TEST_F(ActivityReadsTest, TheLatestReadOfAnEmptyLogIsEmptyWithNothingOlder) {
  const OlderActivity latest = run(read_latest_activity(read()));
  EXPECT_TRUE(latest.entries.empty());
  EXPECT_EQ(latest.cursor, 1u);
}

TEST_F(ActivityReadsTest, TheFilterGoesWithEveryPage) {
  fill(1, 10);
  ActivityReadQuery filtered = read();
  filtered.query.source = "nas";
  filtered.query.since_ms = 5;
  (void)run(read_latest_activity(filtered));
  for (const auto& query : log_->asked) {
    EXPECT_EQ(query.source, "nas");
    EXPECT_EQ(query.since_ms, 5u);
  }
}

TEST_F(ActivityReadsTest, TheWholeLogCheckReadsEveryRecordFromTheFirstAndCountsItsProgress) {
  const auto check_all = [&] {
    auto progress = std::make_shared<LogCheckProgress>();
    int repaints = 0;
    auto result = transport::testing::run(
        io_, run_whole_log_check(read().fetch, AuditCheck{}, progress, [&] { ++repaints; }));
    return std::tuple{std::move(result), progress->records_checked.load(),
                      progress->last_id_read.load(), repaints};
  };
  {
    // Nothing: one page asked, nothing checked.
    auto [result, checked, last, repaints] = check_all();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->records, 0u);
    EXPECT_EQ(log_->asked.size(), 1u);
    EXPECT_EQ(log_->asked[0].after, 0u);
    EXPECT_EQ(checked, 0u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(repaints, 0);
  }
  fill(1, 2100);
  log_->asked.clear();
  {
    auto [result, checked, last, repaints] = check_all();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->records, 2100u);
    EXPECT_EQ(log_->asked.size(), 3u);
    EXPECT_FALSE(log_->asked[0].since_ms);
    EXPECT_EQ(checked, 2100u);
    EXPECT_EQ(last, 2100u);
    EXPECT_EQ(repaints, 3);
  }
  log_->stuck_next = 4096;
  log_->entries.push_back(entry_with(5000, 5000));
  auto [result, checked, last, repaints] = check_all();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().chain_text(),
            "the control plane did not continue the audit log after entry 4096");
}

TEST(RemovedNoteHeads, TheNoteOfAControlPlaneActionWhenItCarriesHeads) {
  const std::string action = proto::removed_records_text(2, 1767225600000, 30) +
                             " [removed before 1767225600000; control 1 4 " + std::string(64, 'a') +
                             "]";
  EXPECT_EQ(read_removed_note_heads(action), (RemovedActivityNote{1767225600000, action}));
  EXPECT_EQ(read_removed_note_heads("signed rules on"), std::nullopt);
}

} // namespace
} // namespace quorvel::mesh
