/*
 * Pins the wire bytes of the update requests and replies with a table of messages and their hex,
 * then expects unknown indexes and cut-off input to fail. One signed release and its hand-written
 * hex are shared by the tests, so the two must change together.
 */
#include "quorvel/proto/update_messages.h"

#include "message_test_support.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {
using Q = UpdateRequest;
using A = UpdateReply;

using testing::hex;

// A fill byte with two equal digits keeps the expected hex simple: 0x11 becomes the digit 1
// written 64 times.
std::array<std::uint8_t, 32> digest(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return bytes;
}

// The 300 covers a number of two bytes: 300 is 2 * 128 + 44, so 44 with the top bit set (0xac)
// comes first, then 0x02.
const SignedRelease RELEASE{Release{"lx", "1.2", 300, 5, digest(0x11)}, {0xaa, 0xbb}};
// "lx", "1.2", 300, 5, 32 bytes of 0x11 without a length, then the two signature bytes.
const std::string RELEASE_HEX = "026c78"
                                "03312e32"
                                "ac02"
                                "05" +
                                std::string(64, '1') + "02aabb";

TEST(UpdateMessages, RequestsAndRepliesHaveTheirBytes) {
  struct Case {
    // Lets requests and replies share one table; the index of this outer variant never reaches the
    // bytes, because the loop visits the message inside.
    std::string_view name;
    std::variant<UpdateRequest, UpdateReply> message;
    std::string hex;
  };
  const Case cases[] = {
      {"latest", Q{Q::Latest{"lx"}},
       "00"
       "026c78"},
      {"download: the digest has no length", Q{Q::Download{"lx", digest(0x22)}},
       "01"
       "026c78" +
           std::string(64, '2')},
      {"publish", Q{RELEASE}, "02" + RELEASE_HEX},
      {"offer", Q{Q::Offer{"lx"}},
       "03"
       "026c78"},
      {"stored", Q{Q::Stored{300}},
       "04"
       "ac02"},
      {"promote", Q{Q::Promote{{RELEASE, RELEASE}}},
       "05"
       "02" +
           RELEASE_HEX + RELEASE_HEX},
      {"no latest release", A{A::Latest{}},
       "00"
       "00"},
      {"a latest release", A{A::Latest{RELEASE}},
       "00"
       "01" +
           RELEASE_HEX},
      {"sending", A{A::Sending{}}, "01"},
      {"ready", A{A::Ready{}}, "02"},
      {"published", A{A::Published{}}, "03"},
      {"refused", A{A::Refused{std::string(UPDATE_NO_SUCH_TARGET)}},
       "04"
       "0e"
       "6e6f207375636820746172676574"},
      {"no offer", A{A::Offer{}},
       "05"
       "00"},
      {"an offer on the stable channel",
       A{A::Offer{ChannelRelease{UpdateChannel::Stable, RELEASE, {0xcc}}}},
       "05"
       "01"
       "01" +
           RELEASE_HEX + "01cc"},
      {"stored", A{A::Stored{{RELEASE}}},
       "06"
       "01" +
           RELEASE_HEX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::visit([&](const auto& message) { testing::expect_wire_form(message, c.hex); }, c.message);
  }
}

TEST(UpdateMessages, RefusesIndexesBeyondTheKnownOnes) {
  // The table uses request indexes 0 to 5 and reply indexes 0 to 6, so these are the first ones
  // past the end. A new alternative with fields would still fail here, but for its absent fields,
  // so move the bytes along with it.
  EXPECT_FALSE(decode<UpdateRequest>(hex("06")));
  EXPECT_FALSE(decode<UpdateReply>(hex("07")));
  // An offer whose channel index is 2.
  EXPECT_FALSE(decode<UpdateReply>(hex("05"
                                       "01"
                                       "02" +
                                       RELEASE_HEX + "00")));
}

TEST(UpdateMessages, EveryCutOfAPublishFailsToDecode) {
  // The whole message is 46 bytes, the index and 45 of release, so the cuts fall inside texts, the
  // two-byte number, the digest and the signature.
  testing::expect_every_prefix_fails<UpdateRequest>(encode(UpdateRequest{RELEASE}).value());
}

} // namespace
} // namespace quorvel::proto
