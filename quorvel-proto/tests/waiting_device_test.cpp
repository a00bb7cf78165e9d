/*
 * Checks the byte layout of a waiting device with every field set but one optional, and that an
 * unknown place is refused.
 */
#include "quorvel/proto/waiting_device.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

TEST(WaitingDevice, HasItsFieldsInWireOrder) {
  Waiting waiting{testing::filled_id(0xaa),       "n",          Place::Service, 300,
                  DeviceInfo{"h", "o", "a", "v"}, std::nullopt, 1000,           true};
  // The optional 300 is a presence byte 01 and then ac02, while the empty optional is a lone 00.
  const std::string hex = std::string(64, 'a') + "016e"
                                                 "02"
                                                 "01ac02"
                                                 "0168016f01610176"
                                                 "00"
                                                 "e807"
                                                 "01";
  testing::expect_wire_form(waiting, hex);
  // A place index of 3 does not decode.
  std::string bad = hex;
  // The place starts at digit 68, after 64 digits of id and the four of 016e.
  bad.replace(68, 2, "03");
  EXPECT_FALSE(decode<Waiting>(testing::hex(bad)));
}

} // namespace
} // namespace quorvel::proto
