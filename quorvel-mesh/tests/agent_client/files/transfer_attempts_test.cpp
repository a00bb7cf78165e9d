// The retry policy of file transfers on a manual clock: the waits after failures without
// progress, the reset by progress, the no-progress limit, the two mismatches; and hashing a
// file's first bytes.

#include "quorvel/mesh/agent_client/files/transfer_attempts.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TransferOutcome = AttemptOutcome<int>;
using Decision = AttemptDecision<int>;
using transport::testing::run_in_clock_time;

class TransferAttemptsTest : public ::testing::Test {
protected:
  // Decides on `outcome`, letting the clock run, and gives the decision and how long the
  // clock ran for it.
  std::pair<Decision, base::Clock::duration> decide(TransferOutcome outcome) {
    const auto before = clock_.now();
    auto decision =
        run_in_clock_time(io_, clock_, decide_after_attempt(state_, std::move(outcome)));
    EXPECT_TRUE(decision);
    return {std::move(*decision), clock_.now() - before};
  }

  asio::io_context io_;
  base::ManualClock clock_;
  std::vector<TransferEvent> events_;
  AttemptState state_ = AttemptState::start(
      clock_, 300s, [this](const TransferEvent& event) { events_.push_back(event); });
};

TransferOutcome failed_attempt(std::uint64_t progressed) {
  return TransferOutcome{
      TransferOutcome::Failed{base::Error("lost").context("reading"), progressed}};
}

// One step of a transfer: the attempt's outcome and what the policy must answer.
struct TransferStep {
  const char* name;
  TransferOutcome outcome;
  // Retry: whether fresh and the wait; give-up: the error's text.
  std::optional<bool> fresh;
  base::Clock::duration wait{};
  std::string give_up;
};

TEST_F(TransferAttemptsTest, WaitsDoubleUntilProgressAndMismatchesRestartOnce) {
  const std::vector<TransferStep> steps = {
      {"first failure", failed_attempt(0), false, 500ms, ""},
      {"second", failed_attempt(0), false, 1000ms, ""},
      {"third", failed_attempt(0), false, 2000ms, ""},
      {"fourth", failed_attempt(0), false, 4000ms, ""},
      {"fifth", failed_attempt(0), false, 8000ms, ""},
      {"sixth waits as long", failed_attempt(0), false, 8000ms, ""},
      {"progress resets the wait", failed_attempt(100), false, 500ms, ""},
      {"a mismatch restarts at once", TransferOutcome{TransferOutcome::Mismatch{}}, true, 0ms, ""},
      {"a mismatch leaves the wait alone", failed_attempt(0), false, 1000ms, ""},
      {"the second mismatch gives up", TransferOutcome{TransferOutcome::Mismatch{}}, std::nullopt,
       0ms, std::string(VERIFICATION_FAILED_TWICE_TEXT)},
  };
  for (const TransferStep& step : steps) {
    SCOPED_TRACE(step.name);
    ++state_.attempt;
    events_.clear();
    auto [decision, waited] = decide(step.outcome);
    EXPECT_EQ(waited, step.wait);
    if (step.fresh) {
      auto* retry = std::get_if<Decision::Retry>(&decision.value);
      ASSERT_NE(retry, nullptr);
      EXPECT_EQ(retry->fresh, *step.fresh);
      ASSERT_EQ(events_.size(), 1u);
      if (*step.fresh) {
        EXPECT_EQ(events_[0], TransferEvent{TransferEvent::Restarting{}});
      } else {
        EXPECT_EQ(events_[0],
                  (TransferEvent{TransferEvent::Retrying{"reading: lost", state_.attempt}}));
      }
      continue;
    }
    auto* give_up = std::get_if<Decision::GiveUp>(&decision.value);
    ASSERT_NE(give_up, nullptr);
    EXPECT_EQ(give_up->error.chain_text(), step.give_up);
  }
}

// A transfer's failures after its start: how long after the previous decision each comes,
// with how much progress, and whether the policy still retries.
struct LimitCase {
  const char* name;
  struct Failure {
    base::Clock::duration after;
    std::uint64_t progressed;
    bool retried;
  };
  std::vector<Failure> failures;
};

TEST_F(TransferAttemptsTest, FailuresWithoutProgressStopAtTheLimit) {
  // The first failure waits 500 ms, so the second comes `after` + 500 ms after the start.
  const std::vector<LimitCase> cases = {
      {"just under the limit", {{0s, 0, true}, {299500ms - 1ms, 0, true}}},
      {"exactly the limit", {{0s, 0, true}, {299500ms, 0, false}}},
      {"progress restarts the clock", {{250s, 7, true}, {200s, 0, true}, {99500ms, 0, false}}},
  };
  for (const LimitCase& each : cases) {
    SCOPED_TRACE(each.name);
    state_ = AttemptState::start(clock_, 300s, {});
    for (const auto& step : each.failures) {
      clock_.advance(step.after);
      auto [decision, waited] = decide(failed_attempt(step.progressed));
      if (step.retried) {
        EXPECT_TRUE(std::holds_alternative<Decision::Retry>(decision.value));
        continue;
      }
      auto* give_up = std::get_if<Decision::GiveUp>(&decision.value);
      ASSERT_NE(give_up, nullptr);
      EXPECT_EQ(give_up->error.chain_text(), "no progress for 300s; giving up: reading: lost");
      EXPECT_EQ(waited, 0ms);
    }
  }
}

TEST_F(TransferAttemptsTest, DoneAndFatalPassStraightThrough) {
  auto [done, waited] = decide(TransferOutcome{TransferOutcome::Done{7}});
  ASSERT_TRUE(std::holds_alternative<Decision::Done>(done.value));
  EXPECT_EQ(std::get<Decision::Done>(done.value).result, 7);
  auto [fatal, none] = decide(TransferOutcome{TransferOutcome::Fatal{base::Error("refused")}});
  ASSERT_TRUE(std::holds_alternative<Decision::GiveUp>(fatal.value));
  EXPECT_EQ(std::get<Decision::GiveUp>(fatal.value).error.chain_text(), "refused");
  EXPECT_TRUE(events_.empty());
}

TEST(DurationText, WritesSecondsOrMilliseconds) {
  EXPECT_EQ(duration_text(300s), "300s");
  EXPECT_EQ(duration_text(1500ms), "1500ms");
}

TEST(HashFilePrefix, HashesTheFirstBytesAcrossBlocksAndRefusesAShortFile) {
  base::testing::TempFolder folder;
  const auto path = folder.path() / "data";
  const base::Bytes content = testing::random_bytes(TRANSFER_BLOCK * 2 + 17);
  ASSERT_TRUE(sys::write_state_file(path, content, sys::FileSecrecy::Plain));
  asio::io_context io;
  asio::thread_pool pool(1);
  struct Case {
    std::uint64_t length;
    bool whole;
  };
  for (const Case& each : {Case{0, true}, Case{TRANSFER_BLOCK + 5, true},
                           Case{content.size(), true}, Case{content.size() + 1, false}}) {
    SCOPED_TRACE(each.length);
    auto file = sys::DataFile::open_for_reading(path);
    ASSERT_TRUE(file);
    auto hasher = crypto::Blake3::hasher();
    auto hashed = transport::testing::run(
        io, hash_file_prefix(pool.get_executor(), *file, each.length, hasher));
    ASSERT_TRUE(hashed);
    if (!each.whole) {
      ASSERT_FALSE(*hashed);
      EXPECT_EQ(hashed->error().chain_text(), FILE_SHORTER_TEXT);
      EXPECT_EQ(hashed->error().kind(), base::ErrorKind::UnexpectedEof);
      continue;
    }
    ASSERT_TRUE(*hashed) << hashed->error().chain_text();
    auto expected = crypto::Blake3::hasher();
    expected.update(base::ByteView(content.data(), each.length));
    EXPECT_EQ(hasher.finalize(), expected.finalize());
  }
}

// A file read into the hash piece by piece, as a download reads back what it has written, gives
// the hash of the whole; a piece past the end is refused.
TEST(HashFilePiece, GoesOnFromTheFilesPositionAcrossBuffersAndRefusesAShortFile) {
  base::testing::TempFolder folder;
  const auto path = folder.path() / "data";
  const base::Bytes content = testing::random_bytes(TRANSFER_BLOCK * 2 + 17);
  ASSERT_TRUE(sys::write_state_file(path, content, sys::FileSecrecy::Plain));
  auto file = sys::DataFile::open_for_reading(path);
  ASSERT_TRUE(file);
  auto hasher = crypto::Blake3::hasher();
  // A buffer smaller than the pieces, and pieces that end inside it.
  base::Bytes buffer(1000);
  for (const std::uint64_t piece :
       {std::uint64_t{0}, std::uint64_t{999}, std::uint64_t{1001}, std::uint64_t{TRANSFER_BLOCK},
        content.size() - TRANSFER_BLOCK - 2000}) {
    ASSERT_TRUE(hash_file_piece(*file, piece, hasher, buffer)) << piece;
  }
  auto whole = crypto::Blake3::hasher();
  whole.update(content);
  EXPECT_EQ(hasher.finalize(), whole.finalize());

  auto more = hash_file_piece(*file, 1, hasher, buffer);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().chain_text(), FILE_SHORTER_TEXT);
  EXPECT_EQ(more.error().kind(), base::ErrorKind::UnexpectedEof);
}

} // namespace
} // namespace quorvel::mesh
