#include "quorvel/agent/terminal_sessions/output_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

// The bytes of a stream whose byte at position p is p mod 251, so that a byte out of place shows.
base::Bytes stream_bytes(std::uint64_t from, std::size_t count) {
  base::Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
  }
  return bytes;
}

// Appends pieces of the stream of the given sizes to a ring of `limit`, checking after each that
// the ring holds exactly the newest bytes, read whole and in pieces that cross its wrap.
void expect_newest_kept(std::size_t limit, const std::vector<std::size_t>& pieces) {
  OutputRing ring(limit);
  std::uint64_t written = 0;
  for (std::size_t piece : pieces) {
    ring.append(stream_bytes(written, piece));
    written += piece;
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(written, limit));
    ASSERT_EQ(ring.size(), kept);
    ASSERT_EQ(ring.dropped(), written - kept);

    base::Bytes whole(kept);
    ASSERT_EQ(ring.copy_out(0, whole), kept);
    ASSERT_EQ(whole, stream_bytes(ring.dropped(), kept)) << "after " << written << " bytes";
    for (std::size_t offset = 0; offset < kept; offset += 7) {
      base::Bytes part(5);
      const std::size_t copied = ring.copy_out(offset, part);
      ASSERT_EQ(copied, std::min<std::size_t>(5, kept - offset));
      part.resize(copied);
      ASSERT_EQ(part, stream_bytes(ring.dropped() + offset, copied)) << "offset " << offset;
    }
    base::Bytes beyond(4);
    EXPECT_EQ(ring.copy_out(kept, beyond), 0U);
  }
}

TEST(OutputRingTest, KeepsTheNewestBytesInOrderAcrossItsWrap) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::size_t> pieces;
  };
  for (const Case& c : std::vector<Case>{
           {"below the limit", 64, {10, 20, 30}},
           {"filled exactly", 64, {32, 32, 1}},
           {"wrapping in small pieces", 64, {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13}},
           {"a piece that wraps and drops", 64, {60, 50, 63, 2}},
           {"a piece as long as the limit", 64, {5, 64, 3}},
           {"a piece beyond the limit", 64, {40, 200, 17, 64, 1}},
           {"empty pieces", 64, {0, 70, 0, 5}},
       }) {
    SCOPED_TRACE(c.name);
    expect_newest_kept(c.limit, c.pieces);
  }
}

} // namespace
} // namespace quorvel::agent
