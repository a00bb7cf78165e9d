// The bounded copy of an installer: every read and every write gets the stall limit from its own
// start, however long the whole copy takes, and a reader that ends early is told apart. Time
// passes on a manual clock, one second at a time, while nothing else is left to run.

#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t SIZE = 3 * COPY_BLOCK + 100;

struct CopyCase {
  std::string name;
  // How long the n-th read and the n-th write take (the last entry for all later ones).
  std::vector<std::chrono::seconds> reads;
  std::vector<std::chrono::seconds> writes;
  // Bytes the reader holds.
  std::uint64_t source = SIZE;
  // nullopt: the copy is whole.
  std::optional<std::string> failure;
  std::optional<base::ErrorKind> kind;
};

void PrintTo(const CopyCase& test, std::ostream* out) {
  *out << test.name;
}

std::chrono::seconds nth(const std::vector<std::chrono::seconds>& times, std::size_t n) {
  return times[std::min(n, times.size() - 1)];
}

class ReleaseCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ReleaseCopyTest, EachStepIsBoundOnItsOwn) {
  const CopyCase& test = GetParam();
  asio::io_context io;
  base::ManualClock clock;
  std::vector<std::uint8_t> source(test.source);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  std::vector<std::uint8_t> copied;
  std::uint64_t asked = 0;
  std::size_t reads = 0;
  std::size_t writes = 0;
  CopyRead read =
      [&](std::span<std::uint8_t> buffer) -> asio::awaitable<base::Result<std::size_t>> {
    if (auto waited = co_await clock.wait_for(nth(test.reads, reads++)); !waited) {
      co_return waited.error();
    }
    asked += buffer.size();
    const std::size_t count = std::min<std::size_t>(buffer.size(), source.size() - copied.size());
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(copied.size()), count, buffer.begin());
    co_return count;
  };
  CopyWrite write =
      [&](std::span<const std::uint8_t> bytes) -> asio::awaitable<base::Result<void>> {
    if (auto waited = co_await clock.wait_for(nth(test.writes, writes++)); !waited) {
      co_return waited.error();
    }
    copied.insert(copied.end(), bytes.begin(), bytes.end());
    co_return base::ok();
  };
  std::future<base::Result<void>> done =
      asio::co_spawn(io, copy_exactly(clock, read, write, SIZE), asio::use_future);
  for (int second = 0; second < 3600; ++second) {
    io.restart();
    io.poll();
    if (done.wait_for(0s) == std::future_status::ready) {
      break;
    }
    clock.advance(1s);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the copy hung";
  const base::Result<void> result = done.get();
  if (test.failure) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), *test.failure);
    EXPECT_EQ(result.error().kind(), *test.kind);
  } else {
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ(copied, source);
  }
  EXPECT_LE(asked, SIZE) << "bytes beyond the size were asked for";
  io.restart();
  io.poll();
  EXPECT_EQ(clock.pending_waits(), 0u) << "a wait outlived the copy";
}

const std::string STALLED(CONNECTION_STALLED);
const std::string ENDED(proto::UPDATE_FILE_ENDED_EARLY);

INSTANTIATE_TEST_SUITE_P(
    Steps, ReleaseCopyTest,
    ::testing::Values(
        CopyCase{"QuickStepsCopyEverything", {0s}, {0s}},
        // Eight steps of 59 s: the copy takes far longer than the limit, yet no step does.
        CopyCase{"SlowButMovingStepsNeverStall", {59s}, {59s}},
        CopyCase{"AReadThatTakesTooLongStalls",
                 {0s, 0s, 61s},
                 {0s},
                 SIZE,
                 STALLED,
                 base::ErrorKind::TimedOut},
        CopyCase{"AWriteThatTakesTooLongStalls",
                 {0s},
                 {30s, 61s},
                 SIZE,
                 STALLED,
                 base::ErrorKind::TimedOut},
        CopyCase{"AReaderThatEndsFirstEndedEarly",
                 {0s},
                 {0s},
                 2 * COPY_BLOCK,
                 ENDED,
                 base::ErrorKind::UnexpectedEof}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

} // namespace
} // namespace quorvel::mesh
