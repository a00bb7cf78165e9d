#include "quorvel/ip/pipes/datagram_halves.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace quorvel::ip {
namespace {
using base::Bytes;

Bytes packet_of(std::size_t size) {
  Bytes packet(size);
  std::iota(packet.begin(), packet.end(), std::uint8_t{0});
  return packet;
}

TEST(SplitIntoDatagrams, SendsWholeSplitsInHalvesOrDrops) {
  struct Case {
    std::size_t packet;
    std::size_t largest;
    std::vector<std::size_t> datagrams;
  } cases[] = {
      {1199, 1200, {1200}},       {1200, 1200, {603, 603}}, {1201, 1200, {604, 603}},
      {2394, 1200, {1200, 1200}}, {2395, 1200, {}},         {0, 1200, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    std::uint16_t counter = 41;
    const Bytes packet = packet_of(c.packet);
    const PacketDatagrams datagrams = split_into_datagrams(counter, packet, c.largest);
    ASSERT_EQ(datagrams.size(), c.datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      EXPECT_EQ(datagrams[i].size(), c.datagrams[i]);
    }
    // Only a split uses up a number.
    EXPECT_EQ(counter, datagrams.size() == 2 ? 42 : 41);
    // A packet handed over makes the same datagrams as one that is copied.
    std::uint16_t moved_counter = 41;
    const PacketDatagrams moved = split_into_datagrams(moved_counter, Bytes(packet), c.largest);
    ASSERT_EQ(moved.size(), datagrams.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
      EXPECT_EQ(moved[i], datagrams[i]);
    }
    EXPECT_EQ(moved_counter, counter);
  }
}

TEST(SplitIntoDatagrams, AWholePacketWithRoomLeavesInItsOwnBuffer) {
  std::uint16_t counter = 0;
  Bytes packet = packet_buffer(1000);
  std::iota(packet.begin(), packet.end(), std::uint8_t{1});
  const Bytes expected = [&] {
    Bytes datagram{0};
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    return datagram;
  }();
  const std::uint8_t* buffer = packet.data();
  const PacketDatagrams datagrams = split_into_datagrams(counter, std::move(packet), 1200);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0], expected);
  EXPECT_EQ(datagrams[0].data(), buffer);
}

TEST(SplitIntoDatagrams, HalvesCarryTheSplitNumberAndJoinToThePacket) {
  std::uint16_t counter = 0xffff;
  const Bytes packet = packet_of(1201);
  const PacketDatagrams datagrams = split_into_datagrams(counter, packet, 1200);
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(counter, 0); // wraps
  EXPECT_EQ(Bytes(datagrams[0].begin(), datagrams[0].begin() + 3), (Bytes{1, 0, 0}));
  EXPECT_EQ(Bytes(datagrams[1].begin(), datagrams[1].begin() + 3), (Bytes{2, 0, 0}));

  Bytes joined;
  for (const Bytes& datagram : datagrams) {
    auto piece = read_datagram_piece(datagram);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->split, 0);
    joined.insert(joined.end(), piece->bytes.begin(), piece->bytes.end());
  }
  EXPECT_EQ(joined, packet);
}

TEST(TakePacket, AWholeDatagramGivesUpItsBufferAndAJoinedPacketIsCopied) {
  // Whole: the packet is the datagram's own buffer, less the kind.
  Bytes datagram{0, 0x45, 7, 8};
  const std::uint8_t* buffer = datagram.data();
  auto whole = read_datagram_piece(datagram);
  ASSERT_TRUE(whole);
  const Bytes packet = take_packet(datagram, whole->bytes);
  EXPECT_EQ(packet, (Bytes{0x45, 7, 8}));
  EXPECT_EQ(packet.data(), buffer);
  EXPECT_TRUE(datagram.empty());

  // Joined elsewhere (or a part of the datagram only): a copy, and the datagram stays.
  Bytes second{2, 0, 1, 9, 9};
  const Bytes joined{0x45, 1, 2, 9, 9};
  EXPECT_EQ(take_packet(second, joined), joined);
  EXPECT_EQ(second, (Bytes{2, 0, 1, 9, 9}));
  Bytes first{1, 0, 1, 0x45, 1};
  const base::ByteView inside = base::ByteView(first).subspan(3);
  EXPECT_EQ(take_packet(first, inside), (Bytes{0x45, 1}));
  EXPECT_EQ(first.size(), 5u);
}

TEST(ReadDatagramPiece, ReadsEachKindAndDropsTheRest) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<DatagramPieceKind> kind;
    std::uint16_t split;
    Bytes bytes;
  } cases[] = {
      {"whole", {0, 0x45, 0}, DatagramPieceKind::Whole, 0, {0x45, 0}},
      {"empty whole", {0}, DatagramPieceKind::Whole, 0, {}},
      {"first half", {1, 0x12, 0x34, 9}, DatagramPieceKind::FirstHalf, 0x1234, {9}},
      {"second half", {2, 0xff, 0xfe}, DatagramPieceKind::SecondHalf, 0xfffe, {}},
      {"half without its number", {2, 0xff}, std::nullopt, 0, {}},
      {"unknown kind", {3, 0, 0, 1}, std::nullopt, 0, {}},
      {"empty", {}, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto piece = read_datagram_piece(c.datagram);
    ASSERT_EQ(piece.has_value(), c.kind.has_value());
    if (piece) {
      EXPECT_EQ(piece->kind, *c.kind);
      EXPECT_EQ(piece->split, c.split);
      EXPECT_EQ(Bytes(piece->bytes.begin(), piece->bytes.end()), c.bytes);
    }
  }
}

} // namespace
} // namespace quorvel::ip
