// What the transfers panel reads from the list: the counts and the speed of the summary, the
// status lines and time left of the rows, and the order of the rows.

#include "quorvel/desktop/files/transfers/transfer_row_texts.h"
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
// An hour past the clock's zero, so the times subtracted from it in these tests stay positive.
const base::Clock::time_point T0 = base::Clock::time_point{} + 1h;

// Builds a transfer with no list or node behind it: a download named after its id, with a batch of
// its own. The fields are given by position, so a change to their order in Transfer must be
// repeated here.
Transfer transfer_with(std::uint64_t id, TransferStatus status,
                       std::vector<SpeedSample> samples = {}) {
  auto state = std::make_shared<SharedTransferState>();
  state->state.status = std::move(status);
  state->state.samples.assign(samples.begin(), samples.end());
  return Transfer{"machine",
                  std::nullopt,
                  crypto::EndpointId{},
                  "f" + std::to_string(id),
                  TransferDirection{TransferDirection::Download{"/srv/f", "/d", std::nullopt}},
                  std::move(state),
                  std::make_shared<TransferBatch>(),
                  id,
                  std::nullopt,
                  false};
}

// Speed is measured from the oldest sample to now, not to the newest sample: transfer 1 moved
// 5,000,000 bytes in the 2.5 s up to T0, giving 2,000,000 bytes a second. Up to its last sample,
// 2.4 s, it would be about 2,083,333.
TEST(TransferSummary, EachStatusCountsOnceAndOnlyRunningTransfersAddSpeed) {
  EXPECT_EQ(summarize_transfers({}, T0), TransferSummary{});
  std::vector<Transfer> list;
  // 5,000,000 bytes over 2.5 s.
  list.push_back(
      transfer_with(1, {TransferStatus::Running{}}, {{T0 - 2500ms, 1000}, {T0 - 100ms, 5001000}}));
  // One sample, and a span under 100 ms: no speed yet.
  list.push_back(transfer_with(2, {TransferStatus::Running{}}, {{T0 - 2s, 10}}));
  // The two samples are 98 ms apart, too short a span to give a speed.
  list.push_back(transfer_with(3, {TransferStatus::Running{}}, {{T0 - 99ms, 0}, {T0 - 1ms, 9000}}));
  // Counts among the four running transfers but adds no speed; its samples would otherwise bring
  // in another 2000 bytes a second.
  list.push_back(
      transfer_with(4, {TransferStatus::Retrying{"lost", 2}}, {{T0 - 2s, 0}, {T0 - 1s, 4000}}));
  list.push_back(transfer_with(5, {TransferStatus::Waiting{}}));
  list.push_back(transfer_with(6, {TransferStatus::AlreadyExists{}}));
  // The four ended transfers from here on split two and two between the finished and the stopped
  // count.
  list.push_back(transfer_with(7, {TransferStatus::Skipped{}}));
  list.push_back(transfer_with(8, {TransferStatus::Finished{}}));
  list.push_back(transfer_with(9, {TransferStatus::Failed{{"Could not", "", {}}, "x"}}));
  list.push_back(transfer_with(10, {TransferStatus::Cancelled{}}));
  EXPECT_EQ(summarize_transfers(list, T0), (TransferSummary{4, 1, 1, 2, 2, 2000000}));
}

TEST(TransferSummary, TheSpeedFallsWhileNothingMovesAndSaturates) {
  TransferState state;
  state.samples = {{T0, 0}, {T0 + 1s, 1000000}};
  EXPECT_EQ(recent_speed(state, T0 + 1s), 1000000u);
  // No bytes came after the first second, so the same 1,000,000 bytes are now spread over 4 s:
  // 250,000 a second.
  EXPECT_EQ(recent_speed(state, T0 + 4s), 250000u);
  // A clock that went back, and samples that went down.
  EXPECT_EQ(recent_speed(state, T0 - 1s), 0u);
  // The unsigned difference 100 - 500 would wrap to an enormous speed; a falling count gives 0
  // instead.
  state.samples = {{T0, 500}, {T0 + 1s, 100}};
  EXPECT_EQ(recent_speed(state, T0 + 1s), 0u);
  // The largest count in a tenth of a second would be ten times what the type holds, so the result
  // stops at the maximum. A span of exactly 100 ms is already enough for a speed.
  state.samples = {{T0, 0}, {T0 + 100ms, std::numeric_limits<std::uint64_t>::max()}};
  EXPECT_EQ(recent_speed(state, T0 + 100ms), std::numeric_limits<std::uint64_t>::max());
}

TEST(TransferRows, StatusLinesSayWhatTheTransferIsDoing) {
  struct Case {
    TransferStatus status;
    std::optional<std::uint64_t> total;
    std::uint64_t done;
    std::uint64_t resumed_at;
    std::uint64_t speed;
    std::string expected;
  };
  // Units are decimal and time left is rounded up: 33.3 MB at 1.2 MB/s takes 27.75 s, shown as 28
  // s. A speed of 0 drops both the speed and the time left. A running transfer reads "Starting…"
  // while it has no total or no bytes, and once all bytes are there it reads as being checked.
  const Case cases[] = {
      {{TransferStatus::Waiting{}}, std::nullopt, 0, 0, 0, "Waiting"},
      {{TransferStatus::Waiting{}}, 45600000, 0, 0, 0, "Waiting · 45.6 MB"},
      {{TransferStatus::Running{}},
       45600000,
       12300000,
       0,
       1200000,
       "12.3 MB of 45.6 MB · 1.2 MB/s · 28 s left"},
      {{TransferStatus::Running{}}, 45600000, 12300000, 0, 0, "12.3 MB of 45.6 MB"},
      {{TransferStatus::Running{}},
       45600000,
       12300000,
       999,
       0,
       "12.3 MB of 45.6 MB · resumed at 999 B"},
      {{TransferStatus::Running{}},
       45600000,
       45600000,
       0,
       5,
       "45.6 MB · checking that it "
       "arrived intact…"},
      {{TransferStatus::Running{}}, std::nullopt, 5000, 0, 5, "Starting…"},
      {{TransferStatus::Running{}}, 100, 0, 0, 5, "Starting…"},
      {{TransferStatus::Retrying{"lost", 3}},
       100,
       5,
       0,
       0,
       "machine is not answering, trying again (attempt 3)…"},
      {{TransferStatus::AlreadyExists{}}, 100, 0, 0, 0, "Already exists. Replace it or keep both?"},
      {{TransferStatus::Skipped{}}, 100, 0, 0, 0, "Skipped"},
      {{TransferStatus::Finished{}}, 1000, 1000, 0, 0, "1.0 KB"},
      {{TransferStatus::Finished{}}, std::nullopt, 999, 0, 0, "999 B"},
      {{TransferStatus::Finished{}},
       1000000000000000000u,
       0,
       1000000,
       0,
       "1000000.0 TB · resumed at 1.0 MB"},
      {{TransferStatus::Failed{{"Could not download f", "Try again.", {}}, "x"}},
       1,
       0,
       0,
       0,
       "Could not download f"},
      {{TransferStatus::Cancelled{}}, 100, 0, 0, 0, "Cancelled"},
      {{TransferStatus::Cancelled{}},
       100000,
       2000,
       0,
       0,
       "Cancelled at 2.0 KB. Retry continues from there."},
  };
  for (const Case& c : cases) {
    TransferState state;
    state.status = c.status;
    state.total = c.total;
    state.done = c.done;
    state.resumed_at = c.resumed_at;
    EXPECT_EQ(transfer_status_line(state, "machine", c.speed), c.expected);
  }
  // Below an hour, minutes are rounded up, so 61 s reads as 2 min and 3599 s as 60 min, not 1 h.
  // With hours shown, the odd second of 3661 is dropped.
  EXPECT_EQ(format_time_left(59), "59 s left");
  EXPECT_EQ(format_time_left(60), "1 min left");
  EXPECT_EQ(format_time_left(61), "2 min left");
  EXPECT_EQ(format_time_left(3599), "60 min left");
  EXPECT_EQ(format_time_left(3661), "1 h 1 min left");
}

// Ids stand for age, the lowest being the oldest. Retrying sorts with running, so 2 and 5 come
// before the waiting 3 and 7, although 3 is older than 5; the ended ones follow as 9, then 4.
TEST(TransferRows, DecisionsComeFirstThenRunningAndWaitingOldestFirstThenEndedNewestFirst) {
  std::vector<Transfer> list;
  list.push_back(transfer_with(4, {TransferStatus::Finished{}}));
  list.push_back(transfer_with(7, {TransferStatus::Waiting{}}));
  list.push_back(transfer_with(5, {TransferStatus::Running{}}));
  list.push_back(transfer_with(6, {TransferStatus::AlreadyExists{}}));
  list.push_back(transfer_with(3, {TransferStatus::Waiting{}}));
  list.push_back(transfer_with(9, {TransferStatus::Cancelled{}}));
  list.push_back(transfer_with(2, {TransferStatus::Retrying{"lost", 1}}));
  std::vector<std::uint64_t> ids;
  // The order is given as positions in the list, not as ids, so each one is looked up before
  // comparing.
  for (std::size_t position : transfer_row_order(list)) {
    ids.push_back(list[position].id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 2, 5, 3, 7, 9, 4}));
}

TEST(TransferRows, TheHeaderCountsWhatIsNotZeroAndTheSpeed) {
  struct Case {
    TransferSummary summary;
    std::string expected;
  };
  // The numbers are, in order: running, waiting, to decide, finished, stopped and bytes per
  // second. A part that is zero is left out along with its separator, and with nothing to show the
  // line is empty.
  const Case cases[] = {
      {{1234, 3, 0, 0, 0, 2500000}, "1,234 running · 3 waiting · 2.5 MB/s"},
      {{0, 0, 0, 0, 2, 0}, "2 stopped"},
      // Those to decide have their badge and stay out of the line.
      {{0, 0, 1500, 0, 0, 0}, ""},
      {{2, 0, 0, 5, 0, 0}, "2 running · 5 finished"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transfer_counts_line(c.summary), c.expected);
  }
}

TEST(TransferRows, TheDestinationSaysWhereTheFileGoes) {
  Transfer download = transfer_with(1, {TransferStatus::Waiting{}});
  EXPECT_EQ(transfer_destination_text(download), "machine to /d");
  Transfer upload = transfer_with(2, {TransferStatus::Waiting{}});
  // transfer_with makes only downloads, so the direction is swapped here. For an upload the text
  // names the remote folder and leaves out the local path.
  upload.direction = TransferDirection{TransferDirection::Upload{"/home/me/a", "C:\\in"}};
  EXPECT_EQ(transfer_destination_text(upload), "to C:\\in on machine");
}

} // namespace
} // namespace quorvel::desktop
