/*
 * Feeds scripted bytes to the reader of watch uploads and checks which frames it returns, which it
 * drops and which end the watch. Helpers build frames, and the fixture's read_all collects the
 * kinds returned until the stream fails. Dropped frames leave no entry in that list, so they show
 * up through the reader's counters. The fixture's manual clock drives the interval between
 * warnings.
 */
#include "quorvel/proto/control_watch_stream.h"

#include "message_test_support.h"
#include "scripted_stream.h"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {
using namespace std::chrono_literals;
using testing::half_upload_of_size;
using testing::hex;
using testing::run_to_end;
using testing::ScriptedStream;
using Upload = ControlWatchUpload;

// The first byte is the kind, 0 for addresses and 1 for audit, and read_all reports that number.
const base::Bytes ADDRS = hex("00 00 00");
const base::Bytes AUDIT = hex("01 00");

// The frames of `bodies`, back to back.
base::Bytes frames(const std::vector<base::Bytes>& bodies) {
  base::Bytes out;
  for (const base::Bytes& body : bodies) {
    // Each body gets a four-byte length, highest byte first: 65537 becomes 00 01 00 01. The length
    // does not count itself.
    const auto size = static_cast<std::uint32_t>(body.size());
    out.insert(out.end(),
               {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// A body of a kind of a later version, `size` bytes long.
base::Bytes later_kind(std::size_t size) {
  base::Bytes body(size, 0x55);
  // Kind 3 is the first one past the known 0, 1 and 2. The size must be at least 1 to hold it.
  body[0] = 3;
  return body;
}

class WatchUploadsTest : public ::testing::Test {
protected:
  // Reads uploads until the stream fails; the failure's chain comes last.
  std::vector<std::string> read_all(base::Bytes input, UploadFrameLimit limit) {
    ScriptedStream stream(io_.get_executor(), std::move(input));
    // Builds a new reader for each call, so the counters start at zero, and keeps it in the
    // fixture so that a test can read them afterwards.
    reader_.emplace(limit, clock_, base::log::Logger("quorvel::proto::test"));
    std::vector<std::string> seen;
    // Ends on an error alone. The scripted input is finite, so running out of bytes stops the loop
    // at the latest.
    for (;;) {
      auto upload = run_to_end(io_, reader_->next(stream));
      if (!upload) {
        seen.push_back(upload.error().chain_text());
        return seen;
      }
      seen.push_back(std::to_string(upload->value.index()));
    }
  }

  asio::io_context io_;
  base::ManualClock clock_;
  std::optional<WatchUploadReader> reader_;
};

TEST_F(WatchUploadsTest, DecodesKnownKindsAndDropsLaterKindsAndOversizeHalves) {
  const base::Bytes input =
      frames({ADDRS, later_kind(1), half_upload_of_size(MAX_HALF_UPLOAD_LEN + 1), AUDIT,
              half_upload_of_size(MAX_HALF_UPLOAD_LEN), hex("ffffffff0f")});
  EXPECT_THAT(read_all(input, UploadFrameLimit::Small),
              ::testing::ElementsAre("0", "1", "2", "stream i/o: early eof"));
  // The three are the later kind, the half one byte over its maximum and the kind ffffffff0f. A
  // half of exactly the maximum is returned as 2.
  EXPECT_EQ(reader_->dropped(), 3u);
}

// The limit applies to the body before its kind matters: a later kind of 65536 bytes is dropped
// and the addresses follow, but at 65537 the small stream fails.
TEST_F(WatchUploadsTest, TheCallersFrameLimitEndsTheWatchOnALargerFrame) {
  struct Case {
    std::string name;
    UploadFrameLimit limit;
    std::size_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"64 KiB on a small stream", UploadFrameLimit::Small, 64 * 1024, "0"},
      {"one byte more on a small stream", UploadFrameLimit::Small, 64 * 1024 + 1,
       "a frame of 65537 bytes exceeds the limit"},
      {"one byte more on a large stream", UploadFrameLimit::Large, 64 * 1024 + 1, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A later kind of that size, then addresses: the first read shows whether it was taken.
    const std::vector<std::string> seen = read_all(frames({later_kind(c.size), ADDRS}), c.limit);
    EXPECT_EQ(seen.front(), c.want);
  }
}

// Kind 2 is known, so its broken payload is an error, whereas an unknown kind would just be
// dropped.
TEST_F(WatchUploadsTest, AKnownKindThatDoesNotDecodeEndsTheWatch) {
  const std::vector<std::string> seen =
      read_all(frames({ADDRS, hex("02 05")}), UploadFrameLimit::Large);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[1], ::testing::StartsWith("reading a watch upload"));
}

TEST_F(WatchUploadsTest, WarnsOnceAnIntervalAboutDroppedFrames) {
  ScriptedStream stream(io_.get_executor(),
                        frames({later_kind(1), later_kind(1), later_kind(1), ADDRS, later_kind(1),
                                ADDRS, later_kind(1), ADDRS}));
  WatchUploadReader reader(UploadFrameLimit::Small, clock_,
                           base::log::Logger("quorvel::proto::test"));
  ASSERT_TRUE(run_to_end(io_, reader.next(stream)));
  EXPECT_EQ(reader.dropped(), 3u);
  EXPECT_EQ(reader.warnings(), 1u);
  // The first drop warned at once. One second short of the interval, a fourth drop is counted
  // without a warning; when the full interval has passed, the fifth warns again.
  clock_.advance(DROPPED_UPLOAD_WARNING_INTERVAL - 1s);
  ASSERT_TRUE(run_to_end(io_, reader.next(stream)));
  EXPECT_EQ(reader.warnings(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(run_to_end(io_, reader.next(stream)));
  EXPECT_EQ(reader.dropped(), 5u);
  EXPECT_EQ(reader.warnings(), 2u);
}

} // namespace
} // namespace quorvel::proto
