#include "quorvel/mesh/halves/half_change.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

proto::Half open_half() {
  proto::Half half;
  half.connection = 7;
  half.other = proto::MapDeviceKind{proto::MapDeviceKind::Control{}};
  half.way = proto::Way{proto::Way::Direct{}};
  half.direct_open = true;
  half.rtt_ms = 40;
  half.way_leaves_by = proto::LeavesBy::Network;
  half.internet_leaves_by = proto::LeavesBy::Network;
  half.traffic = {.tx_bytes = 1000, .rx_bytes = 1000, .tx_packets = 10, .rx_packets = 10};
  return half;
}

struct ChangeCase {
  const char* name;
  std::function<void(proto::Half& last, proto::Half& now)> edit;
  bool changed;
};

TEST(HalfChangedEnough, WeighsEachFieldAsReportsNeed) {
  const auto rtts = [](std::optional<std::uint32_t> last, std::optional<std::uint32_t> now) {
    return [=](proto::Half& a, proto::Half& b) {
      a.rtt_ms = last;
      b.rtt_ms = now;
    };
  };
  const ChangeCase cases[] = {
      {"an equal half", [](proto::Half&, proto::Half&) {}, false},
      {"round trip 40 then 70 ms stays within a factor of two", rtts(40, 70), false},
      {"round trip 4 then 9 ms doubles but moves only 5 ms", rtts(4, 9), false},
      {"round trip 40 then 90 ms", rtts(40, 90), true},
      {"round trip 90 then 40 ms", rtts(90, 40), true},
      {"round trip gone", rtts(40, std::nullopt), true},
      {"round trip appears", rtts(std::nullopt, 3), true},
      {"doubling near the top saturates rather than wraps", rtts(3000000000U, 2200000000U), false},
      {"a huge round trip after a small one", rtts(1, 4294967295U), true},
      {"511 more bytes sent", [](proto::Half&, proto::Half& b) { b.traffic.tx_bytes += 511; },
       false},
      {"512 more bytes sent", [](proto::Half&, proto::Half& b) { b.traffic.tx_bytes += 512; },
       true},
      {"512 more bytes received", [](proto::Half&, proto::Half& b) { b.traffic.rx_bytes += 512; },
       true},
      {"a counter that went down", [](proto::Half&, proto::Half& b) { b.traffic.tx_bytes = 0; },
       false},
      {"many more packets alone",
       [](proto::Half&, proto::Half& b) { b.traffic.tx_packets += 100000; }, false},
      {"direct to relayed",
       [](proto::Half&, proto::Half& b) { b.way = proto::Way{proto::Way::Relayed{"https://r"}}; },
       true},
      {"another relay",
       [](proto::Half& a, proto::Half& b) {
         a.way = proto::Way{proto::Way::Relayed{"https://a"}};
         b.way = proto::Way{proto::Way::Relayed{"https://b"}};
       },
       true},
      {"the direct path closed", [](proto::Half&, proto::Half& b) { b.direct_open = false; }, true},
      {"the way leaves by another VPN",
       [](proto::Half&, proto::Half& b) { b.way_leaves_by = proto::LeavesBy::ProbablyOtherVpn; },
       true},
      {"internet leaves by the exit",
       [](proto::Half&, proto::Half& b) { b.internet_leaves_by = proto::LeavesBy::QuorvelExit; },
       true},
      {"closed", [](proto::Half&, proto::Half& b) { b.state = proto::HalfState::Closed; }, true},
      {"another id and other end",
       [](proto::Half&, proto::Half& b) {
         b.connection = 8;
         b.other = proto::MapDeviceKind{proto::MapDeviceKind::Unknown{}};
       },
       false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Half last = open_half();
    proto::Half now = open_half();
    c.edit(last, now);
    EXPECT_EQ(half_changed_enough(last, now), c.changed);
  }
}

TEST(HalfChangedEnough, ByteCountersCompareWithTheLastReportNotTheLastSample) {
  proto::Half last = open_half();
  proto::Half now = open_half();
  now.traffic.tx_bytes = 1511;
  EXPECT_FALSE(half_changed_enough(last, now));
  now.traffic.tx_bytes = 1512;
  EXPECT_TRUE(half_changed_enough(last, now));
}

TEST(StripRelayUrl, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://relay.example.net", "https://relay.example.net"},
      {"https://relay.example.net/", "https://relay.example.net/"},
      {"https://key:secret@relay.example.net:8443/relay/path?key=1#frag",
       "https://relay.example.net:8443/relay/path"},
      {"https://a@b@relay.example.net", "https://relay.example.net"},
      {"https://relay.example.net/p@th", "https://relay.example.net/p@th"},
      {"http://[2001:db8::1]:80/x?y", "http://[2001:db8::1]:80/x"},
      {"relay.example.net", "relay.example.net"},
      {"user@relay.example.net?key=1", "user@relay.example.net"},
      {"relay#x?y", "relay"},
      {"?key=1", ""},
      {"", ""},
      {"https://", "https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_relay_url(c.in), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh
