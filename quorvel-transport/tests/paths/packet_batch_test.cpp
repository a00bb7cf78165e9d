#include "paths/packet_batch.h"
#include "paths/way.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvel::transport::detail {
namespace {

// A sender that records what it is handed, and can refuse as a full or picky socket would.
class RecordingSender final : public WaySender {
public:
  struct Sent {
    sys::SocketAddress to;
    base::Bytes data;
    std::uint16_t segment_size;
  };

  explicit RecordingSender(bool segments) : segments_(segments) {}

  PathKind kind() const override { return PathKind::Direct; }
  sys::SocketAddress local_address() const override { return {}; }
  bool supports_segmentation() const override { return segments_; }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    if (full) {
      return base::Error("full", base::ErrorKind::WouldBlock);
    }
    if (refuse_groups && batch[0].segment_size != 0) {
      return base::Error("no segmentation here", base::ErrorKind::Unsupported);
    }
    ++calls;
    for (const sys::OutgoingDatagram& datagram : batch) {
      sent.push_back({datagram.to, base::Bytes(datagram.data.begin(), datagram.data.end()),
                      datagram.segment_size});
    }
    return batch.size();
  }
  boost::asio::awaitable<base::Result<void>> wait_writable() override { co_return base::ok(); }

  bool full = false;
  bool refuse_groups = false;
  std::size_t calls = 0;
  std::vector<Sent> sent;

private:
  bool segments_;
};

const sys::SocketAddress PEER = *sys::SocketAddress::parse("192.0.2.1:4433");
const sys::SocketAddress OTHER_PEER = *sys::SocketAddress::parse("192.0.2.2:4433");

// Writes a packet of `size` bytes of `fill` into the batch, as a connection does.
void put(PacketBatch& batch, const Way& way, std::size_t size, std::uint8_t fill,
         Grouping grouping = Grouping::MayJoin) {
  auto room = batch.reserve(size);
  ASSERT_EQ(room.size(), size);
  std::memset(room.data(), fill, size);
  batch.commit(way, size, grouping);
}

// The sizes of the datagrams of each send entry, as the kernel would cut them.
std::vector<std::vector<std::size_t>> cut(const std::vector<RecordingSender::Sent>& sent) {
  std::vector<std::vector<std::size_t>> out;
  for (const auto& entry : sent) {
    std::size_t segment = entry.segment_size == 0 ? entry.data.size() : entry.segment_size;
    std::vector<std::size_t> pieces;
    for (std::size_t at = 0; at < entry.data.size(); at += segment) {
      pieces.push_back(std::min(segment, entry.data.size() - at));
    }
    out.push_back(pieces);
  }
  return out;
}

TEST(PacketBatch, EqualPacketsOfOneWayBecomeOneEntryWhereTheSenderSegments) {
  using Sizes = std::vector<std::vector<std::size_t>>;
  struct Case {
    const char* name;
    bool segments;
    Sizes want;
  };
  // Three full packets, a short one that ends the group, then one more; then an Alone one.
  const Case cases[] = {
      {"segmenting", true, Sizes{{1200, 1200, 1200, 700}, {1200}, {1200}}},
      {"not segmenting", false, Sizes{{1200}, {1200}, {1200}, {700}, {1200}, {1200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSender sender(c.segments);
    Way way{&sender, PEER};
    PacketBatch batch;
    for (std::size_t size : {1200, 1200, 1200, 700, 1200}) {
      put(batch, way, size, 1);
    }
    put(batch, way, 1200, 2, Grouping::Alone);
    EXPECT_EQ(batch.flush(), nullptr);
    EXPECT_EQ(cut(sender.sent), c.want);
    EXPECT_EQ(sender.calls, 1u);
    EXPECT_TRUE(batch.empty());
  }
}

TEST(PacketBatch, EachWayGoesToItsOwnSenderInOrder) {
  RecordingSender udp(true);
  RecordingSender relay(false); // another kind of sender, as a relay is
  Way direct{&udp, PEER};
  Way other_address{&udp, OTHER_PEER};
  Way relayed{&relay, PEER};
  PacketBatch batch;
  put(batch, direct, 1200, 1);
  put(batch, direct, 1200, 2);
  put(batch, other_address, 1200, 3); // same sender, another address: a new entry
  put(batch, relayed, 1200, 4);
  put(batch, direct, 1200, 5);
  EXPECT_EQ(batch.flush(), nullptr);
  ASSERT_EQ(udp.sent.size(), 3u);
  EXPECT_EQ(udp.sent[0].to, PEER);
  EXPECT_EQ(udp.sent[0].data.size(), 2400u);
  EXPECT_EQ(udp.sent[1].to, OTHER_PEER);
  EXPECT_EQ(udp.sent[2].data[0], 5);
  ASSERT_EQ(relay.sent.size(), 1u);
  EXPECT_EQ(relay.sent[0].data[0], 4);
  // The first two entries of the socket went in one call, the last after the relay's.
  EXPECT_EQ(udp.calls, 2u);
}

TEST(PacketBatch, AFullSenderKeepsTheRestAndARefusedGroupIsSentPieceByPiece) {
  RecordingSender udp(true);
  Way way{&udp, PEER};
  PacketBatch batch;
  put(batch, way, 1200, 1);
  put(batch, way, 1200, 2);
  put(batch, way, 500, 3);
  udp.full = true;
  EXPECT_EQ(batch.flush(), &udp);
  EXPECT_FALSE(batch.empty());
  EXPECT_TRUE(udp.sent.empty());

  udp.full = false;
  udp.refuse_groups = true;
  EXPECT_EQ(batch.flush(), nullptr);
  EXPECT_EQ(cut(udp.sent), (std::vector<std::vector<std::size_t>>{{1200}, {1200}, {500}}));
  ASSERT_EQ(udp.sent.size(), 3u);
  EXPECT_EQ(udp.sent[1].data, base::Bytes(1200, 2));
  EXPECT_TRUE(batch.empty());
}

} // namespace
} // namespace quorvel::transport::detail
