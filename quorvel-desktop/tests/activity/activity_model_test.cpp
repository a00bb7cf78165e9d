/*
 * Drives the activity page's reads frame by frame and checks what the model holds after each step.
 * FakeReads notes every question and starts a prepared answer on an io_context, which runs only
 * when a test lets it. An answer started in one frame is therefore merged in the next, which is
 * why many tests call frame() twice. The remaining tests call the merging, line building, reading
 * back and filter functions directly, without the frame loop.
 */
#include "quorvel/desktop/activity/activity_model.h"

#include "activity_fixture.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::activity_item;
using testing::on_machine;

// Takes the outcome by value, so a read keeps the answer it was started with even if the test
// changes the prepared one before it runs.
template <class T> boost::asio::awaitable<base::Result<T>> deliver(base::Result<T> outcome) {
  co_return outcome;
}

// Reads that answer what the test put in, each kept with what it was asked.
struct FakeReads {
  struct Asked {
    std::string read;
    ActivityFilter filter;
    // Holds the cursor for an older read and the id to read after for a newer one; a first read
    // leaves it 0.
    std::uint64_t number = 0;
    std::uint64_t count = 0;
  };
  boost::asio::io_context io;
  std::vector<Asked> asked;
  base::Result<ActivityPageRead> first_answer = ActivityPageRead{};
  base::Result<ActivityPageRead> older_answer = ActivityPageRead{};
  base::Result<std::vector<ActivityItem>> newer_answer = std::vector<ActivityItem>{};

  // The lambdas capture this, so the FakeReads must stay in place for as long as the reads are
  // used. Each question is noted before its action starts, so it counts even if the answer never
  // runs.
  ActivityReads reads() {
    return {
        [this](const ActivityFilter& filter) {
          asked.push_back({"first", filter});
          return start_typed_action(io.get_executor(), deliver(first_answer), {});
        },
        [this](const ActivityFilter& filter, std::uint64_t cursor, std::uint64_t count) {
          asked.push_back({"older", filter, cursor, count});
          return start_typed_action(io.get_executor(), deliver(older_answer), {});
        },
        [this](const ActivityFilter& filter, std::uint64_t after) {
          asked.push_back({"newer", filter, after});
          return start_typed_action(io.get_executor(), deliver(newer_answer), {});
        },
    };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Asked& one : asked) {
      out.push_back(one.read);
    }
    return out;
  }
};

std::vector<std::uint64_t> ids_of(const ActivityModel& model) {
  std::vector<std::uint64_t> ids;
  for (const ActivityItem& item : model.items) {
    ids.push_back(item.entry.id);
  }
  return ids;
}

// The time grows with the id, so newest first is the same as descending ids.
std::vector<ActivityItem> items_with_ids(std::initializer_list<std::uint64_t> ids) {
  std::vector<ActivityItem> items;
  for (std::uint64_t id : ids) {
    items.push_back(activity_item(id, id * 1000));
  }
  return items;
}

class ActivityModelTest : public ::testing::Test {
protected:
  // One frame, the next in the GUI's count, `after` from the start; the runtime then runs what
  // was started.
  std::optional<std::chrono::steady_clock::duration>
  frame(std::chrono::steady_clock::duration after = 0s, bool focused = true) {
    // Runs before the io_context, so it can only take answers from earlier frames; whatever it
    // starts now is ready for the next one.
    const auto waits = advance_activity_reads(
        model_, {.member = true, .frame = ++frame_, .focused = focused, .now = start_ + after},
        reads_);
    // Once run() is out of work the io_context counts as stopped, and without restart() the next
    // run() would return at once and leave the new read unanswered.
    fake_.io.restart();
    fake_.io.run();
    return waits;
  }

  FakeReads fake_;
  // Uses fake_, so it must be declared after it.
  ActivityReads reads_ = fake_.reads();
  ActivityModel model_;
  // Tests add to this to imitate frames in which the page was not shown.
  std::uint64_t frame_ = 0;
  std::chrono::steady_clock::time_point start_{};
};

TEST_F(ActivityModelTest, TheFirstReadReplacesWhatWasHeldAndMergesNewestFirst) {
  model_.items = items_with_ids({99});
  fake_.first_answer = ActivityPageRead{items_with_ids({3, 7, 5}), 2};
  frame();
  EXPECT_EQ(fake_.names(), std::vector<std::string>{"first"});
  // Held items stay until the answer is taken.
  EXPECT_EQ(ids_of(model_), std::vector<std::uint64_t>{99});
  frame();
  EXPECT_EQ(ids_of(model_), (std::vector<std::uint64_t>{7, 5, 3}));
  EXPECT_EQ(model_.cursor, 2u);
  EXPECT_EQ(model_.newest_id, 7u);
}

// The frames at 1 s and 2 s come before the four-second refresh, so a read seen here can only come
// from the filter change.
TEST_F(ActivityModelTest, OnlyTheControlPlanesPartOfTheFilterStartsTheReadsAgain) {
  frame();
  frame();
  fake_.asked.clear();
  model_.filter.search = "shell";
  model_.filter.kind = ActivityKind::Shells;
  frame(1s);
  EXPECT_TRUE(fake_.asked.empty());
  model_.filter.place.value = ActivityPlace::Machine{"nas"};
  frame(2s);
  EXPECT_EQ(fake_.names(), std::vector<std::string>{"first"});
  EXPECT_EQ(model_.cursor, 0u);
}

TEST_F(ActivityModelTest, AReadOfAnAbandonedKeyNeverMerges) {
  fake_.first_answer = ActivityPageRead{items_with_ids({1}), 2};
  // Called directly and not through frame(), so the io_context does not run and the read is still
  // waiting when the filter changes. It carries id 1 and its replacement id 8, which shows whose
  // answer was merged.
  advance_activity_reads(model_, {.member = true, .frame = 1}, reads_);
  // Before the runtime ran the first read, the filter changes: the first read is replaced.
  model_.filter.time = 3600;
  fake_.first_answer = ActivityPageRead{items_with_ids({8}), 2};
  frame();
  frame();
  EXPECT_EQ(ids_of(model_), std::vector<std::uint64_t>{8});
}

// Items are matched by id: merging 6, 5, 3 into 5, 4 keeps one 5. The newest id only goes up, so
// the older batch with 2 leaves it at 6.
TEST_F(ActivityModelTest, ABatchThatRepeatsHeldItemsAddsOnlyTheNewOnes) {
  merge_activity_batch(model_, items_with_ids({5, 4}));
  merge_activity_batch(model_, items_with_ids({6, 5, 3}));
  EXPECT_EQ(ids_of(model_), (std::vector<std::uint64_t>{6, 5, 4, 3}));
  EXPECT_EQ(model_.newest_id, 6u);
  merge_activity_batch(model_, items_with_ids({2}));
  EXPECT_EQ(model_.newest_id, 6u);
}

// At 3 s the call reports one second left to wait, and at 4 s it asks for records after id 4, the
// newest held. Without focus 20 s is too early, since the last read began at 4 s. The read at 24 s
// shows that the wait counts from that start, because the answer was taken only at 5 s.
TEST_F(ActivityModelTest, RefreshesEveryFourSecondsWithFocusTwentyWithoutAndOnReturn) {
  fake_.first_answer = ActivityPageRead{items_with_ids({4}), 1};
  frame();
  frame(); // merged at 0 s
  fake_.asked.clear();
  EXPECT_EQ(frame(3s), std::optional<std::chrono::steady_clock::duration>(1s));
  EXPECT_TRUE(fake_.asked.empty());
  frame(4s);
  ASSERT_EQ(fake_.names(), std::vector<std::string>{"newer"});
  EXPECT_EQ(fake_.asked[0].number, 4u);
  frame(5s); // the empty answer is taken and changes nothing
  EXPECT_EQ(ids_of(model_), std::vector<std::uint64_t>{4});
  fake_.asked.clear();
  frame(20s, false);
  EXPECT_TRUE(fake_.asked.empty());
  frame(24s, false);
  EXPECT_EQ(fake_.names(), std::vector<std::string>{"newer"});
  // Shown again after another page: frames were skipped, a newer read starts at once.
  fake_.asked.clear();
  frame(25s);
  // The gap in the frame count is what starts this read; only one second has passed since the one
  // at 24 s.
  frame_ += 5;
  frame(25s);
  EXPECT_EQ(fake_.names(), std::vector<std::string>{"newer"});
}

// Nothing was ever read, so coming back asks for a first read and not a newer one. The second
// frame takes the error again and must not ask once more.
TEST_F(ActivityModelTest, AfterAReadErrorWithNothingReadComingBackStartsAFirstReadAgain) {
  fake_.first_answer = std::unexpected(base::Error("no connection"));
  frame();
  frame();
  EXPECT_EQ(model_.read_error, "no connection");
  fake_.asked.clear();
  frame_ += 3;
  frame();
  frame();
  EXPECT_EQ(fake_.names(), std::vector<std::string>{"first"});
}

// A read back needs fewer than 30 matches, fewer than 20,000 held items, no error and a cursor
// above 1. It then asks for 1000 records from the cursor. The match count is set by hand, so the
// held items can stay empty.
TEST_F(ActivityModelTest, ReadsBackByItselfOnlyWhileFewMatchFewAreHeldAndNoErrorShows) {
  struct Case {
    const char* name;
    std::uint64_t cursor;
    std::uint64_t matching;
    std::size_t held;
    bool error;
    bool reads;
  };
  for (const Case& c : {
           Case{"few match", 500, 29, 0, false, true},
           Case{"thirty match", 500, 30, 0, false, false},
           Case{"twenty thousand held", 500, 0, 20'000, false, false},
           Case{"19 999 held", 500, 0, 19'999, false, true},
           Case{"an error shows", 500, 0, 0, true, false},
           Case{"nothing older", 1, 0, 0, false, false},
       }) {
    ActivityModel model;
    model.cursor = c.cursor;
    model.matching = c.matching;
    model.items.resize(c.held);
    if (c.error) {
      model.read_error = "x";
    }
    fake_.asked.clear();
    read_back_by_itself(model, reads_);
    EXPECT_EQ(!fake_.asked.empty(), c.reads) << c.name;
    if (c.reads) {
      EXPECT_EQ(fake_.asked[0].number, c.cursor) << c.name;
      EXPECT_EQ(fake_.asked[0].count, 1000u) << c.name;
    }
  }
}

TEST_F(ActivityModelTest, TheLinesGroupMatchingRecordsByLocalDay) {
  const std::uint64_t day = 86'400'000;
  // Noon of three days, two on the middle one; one on another machine.
  merge_activity_batch(model_,
                       {activity_item(1, 10 * day + day / 2), activity_item(2, 11 * day + day / 2),
                        activity_item(3, 11 * day + day / 2 + 60'000),
                        on_machine(activity_item(4, 12 * day + day / 2), "nas")});
  EXPECT_TRUE(rebuild_activity_lines(model_, 13 * day));
  EXPECT_FALSE(rebuild_activity_lines(model_, 13 * day));
  ASSERT_EQ(model_.lines.size(), 7u);
  EXPECT_EQ(std::get<DayHeading>(model_.lines[0]).count, 1u);
  EXPECT_EQ(std::get<DayHeading>(model_.lines[2]).count, 2u);
  EXPECT_EQ(std::get<RecordLine>(model_.lines[3]).index, 1u);
  EXPECT_EQ(model_.matching, 4u);
  model_.filter.place.value = ActivityPlace::NetworkChanges{};
  EXPECT_TRUE(rebuild_activity_lines(model_, 13 * day));
  // Record 4 is on a machine and drops out; the other three have none and count as network
  // changes.
  EXPECT_EQ(model_.matching, 3u);
}

TEST(ShowActivityOf, AMachineOrADeviceWithTheClearedTimeKept) {
  ActivityModel model;
  model.filter = {.search = "x", .cleared_at = 9, .kind = ActivityKind::Files};
  // Set first so that the reset below can be seen; an empty key makes the next frame start a first
  // read for the new filter.
  model.read_key = read_key_of(model.filter);
  show_machine_activity(model, "nas");
  EXPECT_EQ(model.filter,
            (ActivityFilter{.place = {ActivityPlace::Machine{"nas"}}, .cleared_at = 9}));
  EXPECT_FALSE(model.read_key);
  show_device_activity(model, "laptop");
  EXPECT_EQ(model.filter, (ActivityFilter{.by = {ActivityBy::Device{"laptop"}}, .cleared_at = 9}));
}

// Keeping 0 days ranks as longer than 30: going from 30 to 0 is a plain change, while 0 to 30 has
// to be confirmed. An equal value is dropped.
TEST(DecideKeepChange, OnlyAShorterTimeAsksFirst) {
  struct Case {
    std::uint32_t wanted, current;
    KeepDecision decision;
  };
  for (const Case& c : {Case{30, 30, KeepDecision::Drop}, Case{0, 30, KeepDecision::Change},
                        Case{90, 30, KeepDecision::Change}, Case{30, 0, KeepDecision::Confirm},
                        Case{30, 90, KeepDecision::Confirm}}) {
    EXPECT_EQ(decide_keep_change(c.wanted, c.current), c.decision) << c.wanted << " " << c.current;
  }
  EXPECT_EQ(days_text(1), "1 day");
  EXPECT_EQ(days_text(7), "7 days");
}

} // namespace
} // namespace quorvel::desktop
