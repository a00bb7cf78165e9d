#include "endpoint/bare_ping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::transport::detail {
namespace {

struct FramesCase {
  std::string name;
  std::vector<std::uint8_t> frames;
  bool bare;
};

TEST(BarePing, OnlyAPingBesideAcknowledgementsAndPaddingIsBare) {
  // ACK: type, largest acknowledged, delay, range count, first range, then the ranges.
  const std::vector<FramesCase> cases = {
      {"a ping alone", {0x01}, true},
      {"an acknowledgement and a ping", {0x02, 0x05, 0x00, 0x00, 0x05, 0x01}, true},
      {"a ping in padding", {0x00, 0x00, 0x01, 0x00, 0x00}, true},
      {"an acknowledgement with two more ranges",
       {0x02, 0x40, 0x64, 0x01, 0x02, 0x03, 0x01, 0x02, 0x00, 0x01, 0x01},
       true},
      {"an acknowledgement with ECN counts",
       {0x03, 0x05, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x01},
       true},
      {"an acknowledgement alone", {0x02, 0x05, 0x00, 0x00, 0x05}, false},
      {"padding alone", {0x00, 0x00}, false},
      {"nothing", {}, false},
      {"a ping and stream data", {0x01, 0x08, 0x00, 0x61}, false},
      {"a ping and a window update", {0x01, 0x10, 0x44, 0x00}, false},
      // Its ranges run past the end, taking the ping's byte as one of them.
      {"an acknowledgement cut short", {0x02, 0x05, 0x00, 0x02, 0x05, 0x01}, false},
      {"an integer cut short", {0x01, 0x02, 0x80, 0x00}, false},
  };
  for (const FramesCase& c : cases) {
    EXPECT_EQ(is_bare_ping(c.frames), c.bare) << c.name;
  }
}

} // namespace
} // namespace quorvel::transport::detail
