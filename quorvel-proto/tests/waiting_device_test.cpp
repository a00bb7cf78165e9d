#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/hex.h"
#include "quorvel/proto/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

TEST(WaitingDevice, HasItsFieldsInWireOrder) {
  Waiting waiting{
      EndpointId{}, "n", Place::Service, 300, DeviceInfo{"h", "o", "a", "v"}, std::nullopt,
      1000,         true};
  waiting.id.bytes.fill(0xaa);
  const std::string hex = std::string(64, 'a') + "016e"
                                                 "02"
                                                 "01ac02"
                                                 "0168016f01610176"
                                                 "00"
                                                 "e807"
                                                 "01";
  auto bytes = encode(waiting);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  EXPECT_EQ(base::to_hex(*bytes), hex);
  auto back = decode<Waiting>(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_TRUE(*back == waiting);
  // A place index of 3 does not decode.
  std::string bad = hex;
  bad.replace(68, 2, "03");
  EXPECT_FALSE(decode<Waiting>(*base::from_hex(bad)));
}

} // namespace
} // namespace quorvel::proto
