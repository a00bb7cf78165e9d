#include "quorvel/proto/network_watch_messages.h"

#include "message_test_support.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/timed_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

Peer peer_of(std::uint8_t fill, std::string name, PortRanges ports) {
  Peer peer;
  peer.id = testing::filled_id(fill);
  peer.name = std::move(name);
  peer.ports = std::move(ports);
  return peer;
}

// A frame made with its peers encoded apart is the frame of the whole reply, whatever peers the
// map itself holds.
TEST(MapReplyFrame, SplicedPeersGiveTheFrameOfTheWholeReply) {
  PeerMap base;
  base.ranges = NetworkRanges{Ipv4Address{{100, 64, 16, 0}}, Ipv6Address{{0xfd, 0x01}}};
  base.label = "office";
  base.me = peer_of(0x11, "me", {});
  base.me.v4 = Ipv4Address{{100, 64, 16, 2}};
  PortRanges many;
  for (std::uint16_t port = 1000; port < 1400; port += 2) {
    many.push_back(PortRange{port, port});
  }
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::vector<OldDomain> old;
  };
  const Case cases[] = {
      {"no peers", {}, {}},
      {"one peer, old domains",
       {peer_of(0x22, "p", {{22, 22}, {8000, 8080}})},
       {{"x", 2}, {"y", 3}}},
      {"a peer with many ports beside one with none",
       {peer_of(0x33, "admin", many), peer_of(0x44, "", {})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerMap whole = base;
    whole.peers = c.peers;
    whole.old = c.old;
    auto want = encode_frame(PeerMapReply{PeerMapReply::Map{whole}});
    ASSERT_TRUE(want);
    auto peers = encode(c.peers);
    ASSERT_TRUE(peers);
    // The map's own peers are someone else's: only the spliced ones count.
    PeerMap other = whole;
    other.peers = {peer_of(0x55, "not written", {{1, 2}})};
    for (const std::size_t expected : {std::size_t{0}, want->size(), 2 * want->size()}) {
      SCOPED_TRACE(expected);
      auto frame = encode_map_reply_frame(other, *peers, expected);
      ASSERT_TRUE(frame) << frame.error().chain_text();
      EXPECT_EQ(*frame, *want);
    }
  }
}

} // namespace
} // namespace quorvel::proto
