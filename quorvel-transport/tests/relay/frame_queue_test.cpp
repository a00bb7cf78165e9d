#include "relay/frame_queue.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

// The queue packs frames back to back into blocks: what a writer takes must still read as the
// frames pushed, whole and in order, wherever a block ended; and the limits count frames and
// bytes as pushed, whatever the blocks hold.
namespace quorvel::transport::detail {
namespace {

EndpointId id_of(std::uint8_t fill) {
  EndpointId::Array bytes;
  bytes.fill(fill);
  return EndpointId(bytes);
}

base::Bytes packet_of(std::size_t size, std::uint8_t seed) {
  base::Bytes packet(size);
  for (std::size_t i = 0; i < size; ++i) {
    packet[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return packet;
}

struct Frame {
  std::uint8_t type = 0;
  base::Bytes payload;
  RawRelayFrame raw() const { return {type, payload}; }
};

// Everything the writer would write, read back as frames.
std::vector<Frame> written(FrameQueue& queue, RelayFrameReader& reader,
                           std::vector<base::Bytes>& blocks) {
  queue.take(blocks);
  for (const auto& block : blocks) {
    reader.append(block);
  }
  std::vector<Frame> frames;
  for (;;) {
    auto next = reader.next();
    EXPECT_TRUE(next);
    if (!next || !*next) {
      break;
    }
    frames.push_back(
        Frame{(*next)->type, base::Bytes((*next)->payload.begin(), (*next)->payload.end())});
  }
  return frames;
}

class FrameQueueTest : public ::testing::Test {
protected:
  boost::asio::io_context io;
};

TEST_F(FrameQueueTest, FramesComeOutWholeAndInOrderAcrossBlocks) {
  FrameQueue queue(io.get_executor(), 1024, 8 << 20);
  // Sizes that end blocks early, fill them exactly, and pass the block size.
  const std::vector<std::size_t> sizes = {0,
                                          1,
                                          1200,
                                          1452,
                                          FrameQueue::BLOCK_BYTES - RELAY_FRAME_HEADER_LEN -
                                              EndpointId::SIZE,
                                          1452,
                                          3,
                                          FrameQueue::BLOCK_BYTES,
                                          MAX_RELAY_PACKET_LEN,
                                          7,
                                          1452,
                                          FrameQueue::BLOCK_BYTES - 1};
  std::vector<base::Bytes> blocks;
  RelayFrameReader reader;
  // Twice: the second round reuses the memory the first handed back.
  for (int round = 0; round < 2; ++round) {
    std::vector<base::Bytes> packets;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      packets.push_back(packet_of(sizes[i], static_cast<std::uint8_t>(i + round)));
      const auto type = i % 2 == 0 ? RelayFrameType::SendPacket : RelayFrameType::RecvPacket;
      ASSERT_TRUE(queue.push_packet(type, id_of(static_cast<std::uint8_t>(i)), packets.back()));
      if (i == 5) {
        ASSERT_TRUE(queue.push(encode_own_frame(KeepAliveFrame{}), FrameQueue::Priority::Control));
      }
    }
    auto frames = written(queue, reader, blocks);
    ASSERT_EQ(frames.size(), sizes.size() + 1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i, ++at) {
      if (i == 6) {
        EXPECT_EQ(frames[at].type, static_cast<std::uint8_t>(RelayFrameType::KeepAlive));
        ++at;
      }
      auto decoded = decode_relay_frame(frames[at].raw());
      ASSERT_TRUE(decoded && *decoded) << "frame " << i;
      if (i % 2 == 0) {
        auto* frame = std::get_if<SendPacketFrame>(&**decoded);
        ASSERT_NE(frame, nullptr) << "frame " << i;
        EXPECT_EQ(frame->to, id_of(static_cast<std::uint8_t>(i)));
        EXPECT_TRUE(std::ranges::equal(frame->packet, packets[i])) << "frame " << i;
      } else {
        auto* frame = std::get_if<RecvPacketFrame>(&**decoded);
        ASSERT_NE(frame, nullptr) << "frame " << i;
        EXPECT_EQ(frame->from, id_of(static_cast<std::uint8_t>(i)));
        EXPECT_TRUE(std::ranges::equal(frame->packet, packets[i])) << "frame " << i;
      }
    }
    // A group of packets cut from one buffer, the last one short.
    const base::Bytes group = packet_of(1452 * 3 + 5, 11);
    ASSERT_TRUE(queue.push_packets(RelayFrameType::SendPacket, id_of(3), group, 1452));
    queue.recycle(blocks);
    auto cut = written(queue, reader, blocks);
    ASSERT_EQ(cut.size(), 4u);
    for (std::size_t i = 0; i < cut.size(); ++i) {
      auto decoded = decode_relay_frame(cut[i].raw());
      ASSERT_TRUE(decoded && *decoded);
      auto* frame = std::get_if<SendPacketFrame>(&**decoded);
      ASSERT_NE(frame, nullptr);
      EXPECT_TRUE(std::ranges::equal(frame->packet,
                                     base::ByteView(group).subspan(i * 1452, i < 3 ? 1452 : 5)))
          << "packet " << i;
    }
    // More queued before the written blocks come back, as a busy session has.
    ASSERT_TRUE(queue.push_packet(RelayFrameType::SendPacket, id_of(9), packet_of(10, 9)));
    queue.recycle(blocks);
    EXPECT_TRUE(blocks.empty());
    auto rest = written(queue, reader, blocks);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payload.size(), EndpointId::SIZE + 10);
    queue.recycle(blocks);
  }
}

TEST_F(FrameQueueTest, LimitsCountFramesAndBytesAsPushed) {
  struct Case {
    const char* name;
    std::size_t max_frames;
    std::size_t max_bytes;
    std::size_t packet;
    std::size_t fit; // packets taken before the first refusal
  };
  const std::size_t frame = RELAY_FRAME_HEADER_LEN + EndpointId::SIZE;
  const Case cases[] = {
      {"frames run out first", 3, 1 << 20, 100, 3},
      {"bytes run out first", 1024, 3 * (frame + 1000) + 10, 1000, 3},
      {"bytes fit exactly", 1024, 4 * (frame + 1000), 1000, 4},
      {"one block's worth", 1024, 2 * FrameQueue::BLOCK_BYTES, 1452,
       2 * FrameQueue::BLOCK_BYTES / (frame + 1452)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue queue(io.get_executor(), c.max_frames, c.max_bytes);
    const base::Bytes packet = packet_of(c.packet, 1);
    std::size_t taken = 0;
    while (queue.push_packet(RelayFrameType::SendPacket, id_of(1), packet)) {
      ++taken;
      ASSERT_LE(taken, c.fit);
    }
    EXPECT_EQ(taken, c.fit);
    EXPECT_FALSE(queue.has_room(c.packet));
    // Control frames still pass on their allowance.
    EXPECT_TRUE(queue.push(encode_own_frame(KeepAliveFrame{}), FrameQueue::Priority::Control));
    // A group is taken whole or not at all.
    const base::Bytes two = packet_of(2 * c.packet, 2);
    EXPECT_FALSE(queue.push_packets(RelayFrameType::SendPacket, id_of(1), two, c.packet));
    std::vector<base::Bytes> blocks;
    queue.take(blocks);
    EXPECT_TRUE(queue.has_room(c.packet));
    queue.recycle(blocks);
    // An empty queue takes a group past its limits, which could never get out otherwise.
    const base::Bytes many = packet_of((c.fit + 2) * c.packet, 3);
    EXPECT_TRUE(queue.push_packets(RelayFrameType::SendPacket, id_of(1), many, c.packet));
    RelayFrameReader reader;
    EXPECT_EQ(written(queue, reader, blocks).size(), c.fit + 2);
    EXPECT_TRUE(queue.push_packet(RelayFrameType::SendPacket, id_of(1), packet));
    queue.close();
    EXPECT_FALSE(queue.push_packet(RelayFrameType::SendPacket, id_of(1), packet));
  }
}

// A writer that sent the first bytes of a batch of packet frames itself queues the rest: the
// bytes it sent, then what it takes, must read as every frame whole and in order, wherever
// the write stopped (in a head, at a frame's end, within a packet, within the short last one).
TEST_F(FrameQueueTest, TheUnsentRestOfPacketFramesFollowsWhatWentOut) {
  const EndpointId to = id_of(9);
  constexpr std::size_t SEGMENT = 1200;
  const base::Bytes packets = packet_of(3 * SEGMENT + 500, 3);
  base::Bytes all;
  for (std::size_t at = 0; at < packets.size(); at += SEGMENT) {
    const std::size_t size = std::min(SEGMENT, packets.size() - at);
    (void)encode_relay_frame(SendPacketFrame{to, base::ByteView(packets).subspan(at, size)}, all);
  }
  const std::size_t frame = RELAY_PACKET_HEAD_LEN + SEGMENT;
  for (std::size_t sent :
       {std::size_t{0}, std::size_t{1}, RELAY_FRAME_HEADER_LEN, RELAY_PACKET_HEAD_LEN, frame - 1,
        frame, frame + RELAY_PACKET_HEAD_LEN + 7, 3 * frame + 3, all.size() - 1, all.size()}) {
    SCOPED_TRACE(sent);
    FrameQueue queue(io.get_executor(), 1, 64); // limits the rest must pass
    ASSERT_TRUE(queue.push_unsent(RelayFrameType::SendPacket, to, packets, SEGMENT, sent));
    EXPECT_EQ(queue.empty(), sent == all.size());
    RelayFrameReader reader;
    reader.append(base::ByteView(all).first(sent));
    std::vector<base::Bytes> blocks;
    std::vector<Frame> frames = written(queue, reader, blocks);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto decoded = decode_relay_frame(frames[i].raw());
      ASSERT_TRUE(decoded && *decoded);
      auto* packet = std::get_if<SendPacketFrame>(&**decoded);
      ASSERT_NE(packet, nullptr);
      EXPECT_EQ(packet->to, to);
      const std::size_t at = i * SEGMENT;
      EXPECT_TRUE(std::ranges::equal(
          packet->packet,
          base::ByteView(packets).subspan(at, std::min(SEGMENT, packets.size() - at))));
    }
    EXPECT_EQ(reader.buffered(), 0u);
  }
  FrameQueue closed(io.get_executor(), 8, 1 << 20);
  closed.close();
  EXPECT_FALSE(closed.push_unsent(RelayFrameType::SendPacket, to, packets, SEGMENT, 0));
}

} // namespace
} // namespace quorvel::transport::detail
