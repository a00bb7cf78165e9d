/*
 * Fixes the bytes of the network pipe's requests and replies, checks which requests are refused,
 * then checks the frames that carry them. A message starts with the byte of its variant; a frame
 * puts a two-byte body length and a kind byte before it. Requests are decoded through
 * decode_net_request, and the refusals tested share one message and the kind InvalidData. The
 * frame tests read from a socket pair until the pipe ends, straight and through buffers of several
 * sizes, and the results must not depend on the buffer.
 */
#include "quorvel/ip/pipes/net_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::ip {
namespace {
namespace asio = boost::asio;
using base::Bytes;
using testing::address;

proto::Subnet net(std::string_view text, std::uint8_t length) {
  return {address(text), length};
}

const AdapterPlan PLAN{base::Ipv4Address{{198, 18, 16, 0}}, *address("fd12:3456:789a::").v6(),
                       base::Ipv4Address{{198, 18, 16, 7}}, *address("fd12:3456:789a::7").v6(),
                       true};

Bytes hex(std::string_view text) {
  return base::from_hex(text).value();
}

TEST(NetMessages, RequestsHaveTheirBytes) {
  struct Case {
    const char* name;
    NetRequest request;
    std::string bytes;
  } cases[] = {
      {"introduction v3 client", {NetRequest::Introduction{{3, NetCallerRole::Client}}}, "000301"},
      {"introduction v300 machine",
       {NetRequest::Introduction{{300, NetCallerRole::Machine}}},
       "00ac0200"},
      {"adapter without a plan", {NetRequest::Adapter{}}, "0100"},
      {"adapter with a plan",
       {NetRequest::Adapter{PLAN}},
       "0101"
       "c6121000"
       "fd123456789a00000000000000000000"
       "01c6121007"
       "fd123456789a00000000000000000007"
       "01"},
      {"alive", {NetRequest::Alive{}}, "02"},
      {"names", {NetRequest::Names{true, {"corp"}, {}}}, "03010104636f727000"},
      {"networks",
       {NetRequest::Networks{{net("10.0.0.0", 8), net("2001:db8::", 32)}}},
       "0402000a00000008"
       "0120010db8000000000000000000000000"
       "20"},
      {"exit none", {NetRequest::Exit{}}, "0500"},
      {"exit with lan",
       {NetRequest::Exit{ExitWish{true, {address("192.0.2.1")}}}},
       "0501010100c0000201"},
      {"authorities", {NetRequest::Authorities{{{0x30, 0x00}}}}, "0601023000"},
      {"strict subnets", {NetRequest::StrictSubnets{true}}, "0701"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = proto::encode(c.request);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(base::to_hex(*encoded), c.bytes);
    // Decodes the literal bytes, not the encoder's output, so a mistake shared by encoder and
    // decoder still shows.
    auto decoded = decode_net_request(hex(c.bytes));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    EXPECT_EQ(*decoded, c.request);
  }
}

TEST(NetMessages, APlanTakesOneOrFiveBytesForItsOwnIpv4) {
  AdapterPlan without = PLAN;
  without.own_ipv4.reset();
  // Variant and presence byte, block, prefix, own IPv4 with its presence byte, own IPv6, flag: 44
  // bytes. Without the own IPv4 only its presence byte stays, which makes 40.
  EXPECT_EQ(proto::encode(NetRequest{NetRequest::Adapter{PLAN}})->size(), 2u + 4 + 16 + 5 + 16 + 1);
  EXPECT_EQ(proto::encode(NetRequest{NetRequest::Adapter{without}})->size(),
            2u + 4 + 16 + 1 + 16 + 1);
}

TEST(NetMessages, RepliesHaveTheirBytes) {
  struct Case {
    const char* name;
    NetReply reply;
    std::string bytes;
  } cases[] = {
      {"version 3", {NetReply::Version{3}}, "0003"},
      {"ping", {NetReply::Ping{}}, "03"},
      {"failure",
       {NetReply::Failure{std::string(NOT_OUR_ADDRESSES)}},
       "021b" + base::to_hex(Bytes(NOT_OUR_ADDRESSES.begin(), NOT_OUR_ADDRESSES.end()))},
      {"status",
       {NetReply::Status{base::Ipv4Address{{100, 96, 0, 0}}, true, {"x"}, std::nullopt}},
       "010164600000010101"
       "7800"},
      {"status of the agent",
       {NetReply::Status{
           std::nullopt, false, {}, DeviceAddresses{std::nullopt, *address("fd00::1").v6()}}},
       "01000000"
       "0100fd000000000000000000000000000001"},
      {"outcomes",
       {NetReply::NetworkOutcomes{{
           {net("10.1.0.0", 16), NetworkOutcome::CoveredBy{net("10.0.0.0", 8)}, std::nullopt},
           {net("10.2.0.0", 16), NetworkOutcome::NameServerInside{address("10.2.0.53")},
            std::nullopt},
           {net("10.3.0.0", 16), NetworkOutcome::NotRouted{}, net("10.3.1.0", 24)},
           {net("10.4.0.0", 16), std::nullopt, std::nullopt},
       }}},
       "0404"
       "000a01000010"
       "0100"
       "000a000000"
       "08"
       "00"
       "000a02000010"
       "0101"
       "000a020035"
       "00"
       "000a03000010"
       "0102"
       "01000a030100"
       "18"
       "000a04000010"
       "00"
       "00"},
      {"exit status",
       {NetReply::ExitStatus{true, false, "no way out"}},
       "050100010a6e6f20776179206f7574"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = proto::encode(c.reply);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(base::to_hex(*encoded), c.bytes);
    auto decoded = proto::decode<NetReply>(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.reply);
  }
}

TEST(NetMessages, RequestsThatDoNotDecode) {
  struct Case {
    const char* name;
    // The case after the empty one carries 80 80 04 as its version: 4 << 14 is 65536, one more
    // than 16 bits hold. The four subnet cases have all their bytes and fail on their values
    // alone.
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"a third version byte of 4", "00808004"
                                    "01"},
      {"role 2", "000302"},
      {"introduction cut short", "0003"},
      {"an adapter presence byte of 2", "0102"},
      {"a names flag of 2", "03020000"},
      {"variant 8", "08"},
      {"10.1.2.3/8: bits behind the prefix", "0401000a01020308"},
      {"10.0.0.0/7: wider than /8", "0401000a00000007"},
      {"10.0.0.0/33: longer than an address", "0401000a00000021"},
      {"2001:db8::/31: wider than /32", "0401"
                                        "0120010db8000000000000000000000000"
                                        "1f"},
      {"a plan cut inside its prefix", "0101c6121000fd12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_net_request(hex(c.bytes));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "a message that is not known");
    EXPECT_EQ(decoded.error().kind(), base::ErrorKind::InvalidData);
  }
  // The third version byte may be 3 at most: 65535 is the largest version.
  auto largest = decode_net_request(hex("00ffff0301"));
  // ff ff 03 is 127 + (127 << 7) + (3 << 14) = 65535.
  ASSERT_TRUE(largest);
  EXPECT_EQ(std::get<NetRequest::Introduction>(largest->value).hello.version, 65535);
}

TEST(NetFrame, WritesPacketsAndRepliesAsOneFrameEach) {
  // A byte already in the buffer, which must stay in front: each call appends its frame. The
  // length counts the body alone, so Ping, one byte long, has 0001, then kind 01.
  Bytes out = {0xee};
  ASSERT_TRUE(write_net_frame(NetReply{NetReply::Ping{}}, out));
  ASSERT_TRUE(write_net_frame(Packet{{0x45, 0x00}}, out));
  ASSERT_TRUE(write_net_frame(NetReply{NetReply::Version{3}}, out));
  EXPECT_EQ(base::to_hex(out), "ee"
                               "000101"
                               "03"
                               "000200"
                               "4500"
                               "000201"
                               "0003");
}

TEST(NetFrame, AFailureTooLongForAFrameIsNotWritten) {
  Bytes out = {0xee};
  // Variant, a two-byte length and the text: 16385 bytes.
  auto written = write_net_frame(NetReply{NetReply::Failure{std::string(16382, 'x')}}, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "a message that is too long");
  EXPECT_EQ(out, Bytes{0xee});
  // One byte less makes 1 + 2 + 16381 = 16384, the largest body allowed.
  EXPECT_TRUE(write_net_frame(NetReply{NetReply::Failure{std::string(16381, 'x')}}, out));
}

// Writes `bytes` to one end of a socket pair and reads frames from the other until one fails:
// straight from the socket when `buffered` is 0, else through a buffer of that many bytes, where
// whole frames are taken from the buffer and others are read across its fills.
std::vector<base::Result<NetInboundItem>> read_frames(const Bytes& bytes, std::size_t buffered) {
  asio::io_context io;
  sys::LocalStream writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  asio::write(writer, asio::buffer(bytes));
  writer.close();
  // Built even for a direct read, where it is not used; the size is raised to at least 1 for that
  // case. It holds a reference, so its reads go to the same socket.
  asio::buffered_read_stream<sys::LocalStream&> buffer(reader, std::max<std::size_t>(buffered, 1));
  std::vector<base::Result<NetInboundItem>> items;
  auto task = [&]() -> asio::awaitable<base::Result<void>> {
    for (;;) {
      if (buffered == 0) {
        items.push_back(co_await read_net_frame(reader));
      } else {
        items.push_back(co_await read_net_frame(buffer));
      }
      // Other errors are kept and reading goes on. The last item is thus the end of the pipe, and
      // the list is never empty.
      if (!items.back() && items.back().error().kind() == base::ErrorKind::UnexpectedEof) {
        co_return base::ok();
      }
    }
  };
  base::spawn(io.get_executor(), "reader", task(), [](base::Result<void>) {});
  io.run();
  return items;
}

// Straight from the pipe, through a buffer smaller than a frame, and through one that holds
// them all.
constexpr std::size_t BUFFERS[] = {0, 4, 7, 65536};

TEST(NetFrame, ReadsPacketsAndRequestsAndRefusesBadFrames) {
  for (const std::size_t buffered : BUFFERS) {
    SCOPED_TRACE(buffered);
    // Frames of 6, 5, 11, 11 and 4 bytes: a buffer of 7 holds the first whole but not the third,
    // and one of 4 holds only the last.
    const auto items = read_frames(hex("000301"
                                       "000301" // Introduction v3 Client
                                       "000200"
                                       "4500" // a packet
                                       "000802"
                                       "0401000a01020308" // kind 2
                                       "000801"
                                       "0401000a01020308" // 10.1.2.3/8
                                       "000101"
                                       "03"), // Names cut short
                                   buffered);
    ASSERT_EQ(items.size(), 6u);
    ASSERT_TRUE(items[0]);
    EXPECT_EQ(*items[0],
              NetInboundItem(NetRequest{NetRequest::Introduction{{3, NetCallerRole::Client}}}));
    ASSERT_TRUE(items[1]);
    EXPECT_EQ(*items[1], NetInboundItem(Packet{{0x45, 0x00}}));
    EXPECT_EQ(items[2].error().message(), "a message of an unknown kind");
    EXPECT_EQ(items[3].error().message(), "a message that is not known");
    // The frame is whole and only the message in it is short. Were this an UnexpectedEof, the loop
    // would have stopped here with five items.
    EXPECT_EQ(items[4].error().message(), "a message that is not known");
    EXPECT_EQ(items[5].error().kind(), base::ErrorKind::UnexpectedEof);
  }
}

TEST(NetFrame, RefusesAFrameOver16384BytesBeforeItsBody) {
  for (const std::size_t buffered : BUFFERS) {
    SCOPED_TRACE(buffered);
    // 0x4001 is 16385, one over the limit, and no body follows, so trying to read it would end in
    // an early eof instead.
    const auto items = read_frames(hex("400101"), buffered);
    ASSERT_FALSE(items.front());
    EXPECT_EQ(items.front().error().message(), "a message that is too long");
  }
}

} // namespace
} // namespace quorvel::ip
