#include "quorvel/proto/peer_map.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

TEST(PeerMap, AddressesAreRawBytesWithoutAFamily) {
  PeerMap map;
  map.ranges = NetworkRanges{Ipv4Address{{100, 64, 16, 0}}, Ipv6Address{{0xfd, 0x01}}};
  map.label = "o";
  map.me.id = testing::filled_id(0x11);
  map.me.name = "me";
  map.me.v4 = Ipv4Address{{100, 64, 16, 2}};
  Peer peer;
  peer.id = testing::filled_id(0x22);
  peer.name = "p";
  peer.ports = {{22, 22}, {8000, 8080}};
  peer.service = true;
  map.peers = {peer};
  map.old = {OldDomain{"x", 2}};

  const std::string hex = "64401000"
                          "fd01" +
                          std::string(28, '0') +
                          "016f"
                          // me: id, name, v4 present, no ports, no service
                          + std::string(64, '1') +
                          "026d65"
                          "01"
                          "64401002"
                          "00"
                          "00"
                          // one peer: id, name, no v4, two port ranges, service
                          + "01" + std::string(64, '2') +
                          "0170"
                          "00"
                          "02"
                          "1616"
                          "c03e903f"
                          "01"
                          // old domains
                          + "01"
                            "0178"
                            "02";
  testing::expect_wire_form(map, hex);
}

} // namespace
} // namespace quorvel::proto
