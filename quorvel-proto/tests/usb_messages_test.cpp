// The first frames of `quorvel/usb/1` as bytes: the variant index, then the fields in order.

#include "quorvel/proto/usb_messages.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

TEST(UsbMessages, ATakeIsItsIndexAndTheBusIdAndADeviceKeepsItsFieldsOrder) {
  auto take = encode(UsbRequest{UsbRequest::Take{"1-1"}});
  ASSERT_TRUE(take);
  EXPECT_EQ(*take, (base::Bytes{1, 3, '1', '-', '1'}));
  EXPECT_EQ(*encode(UsbRequest{UsbRequest::List{}}), (base::Bytes{0}));

  UsbDevice device;
  device.busid = "1-2";
  device.busnum = 1;
  device.devnum = 5;
  device.speed = UsbSpeed::High;
  device.vendor = 0x0403;
  device.product = 0x6001;
  device.interfaces = {{255, 255, 255}};
  device.product_name = "FT232R";
  device.state.value = UsbShareState::Unshareable{"it is a hub"};
  const UsbReply reply{UsbReply::Taken{device}};
  auto bytes = encode(reply);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->front(), 1);
  auto decoded = decode<UsbReply>(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(*decoded, reply);
  // A variant index the enum does not have does not decode.
  EXPECT_FALSE(decode<UsbRequest>(base::Bytes{2}));
}

} // namespace
} // namespace quorvel::proto
