/*
 * Builds TCP and UDP packets byte by byte and checks the two directions of segmentation offload.
 * PacketCutter turns one large read with an offload header into ordinary packets, and
 * plan_adapter_write picks the leading packets that can go out as one large write. The tests feed
 * the result of one into the other: a merged write, cut again, must give back the same bytes.
 * Packet builders and checks share the arithmetic of base's checksum functions, so those are taken
 * as given here.
 */
#include "quorvel/sys/tun_offload.h"

#include "quorvel/base/internet_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

// Bits of the flags byte, which is byte 13 of the TCP header.
constexpr std::uint8_t FIN = 0x01;
constexpr std::uint8_t SYN = 0x02;
constexpr std::uint8_t PSH = 0x08;
constexpr std::uint8_t ACK = 0x10;
constexpr std::uint8_t CWR = 0x80;

enum class Family { V4, V6 };

// Packet fields are in network order, high byte first. These helpers do no bounds check; the
// caller keeps `at` within the packet.
std::uint16_t get16(base::ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t get32(base::ByteView bytes, std::size_t at) {
  return static_cast<std::uint32_t>(get16(bytes, at)) << 16 | get16(bytes, at + 2);
}
void put16(base::Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
void put32(base::Bytes& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

// Fixed sizes: these tests use neither IPv4 options nor IPv6 extension headers.
std::size_t ip_len(Family family) {
  return family == Family::V4 ? 20 : 40;
}

// The sum of the pseudo-header over the packet's addresses, protocol and transport length.
std::uint32_t pseudo_sum(base::ByteView packet, std::uint8_t protocol) {
  const bool v6 = packet[0] >> 4 == 6;
  const std::size_t at = v6 ? 40 : 20;
  // The source and destination addresses lie side by side: 32 bytes from byte 8 in IPv6, 8 bytes
  // from byte 12 in IPv4.
  std::uint32_t sum = base::add_words(0, v6 ? packet.subspan(8, 32) : packet.subspan(12, 8));
  sum = base::add_word(sum, protocol);
  return base::add_word(sum, static_cast<std::uint16_t>(packet.size() - at));
}

// Whether the packet's IPv4 header and its TCP or UDP checksum hold.
bool checksums_hold(base::ByteView packet) {
  const bool v6 = packet[0] >> 4 == 6;
  const std::size_t at = v6 ? 40 : 20;
  // Summing a header together with its correct checksum gives zero, so the field need not be
  // cleared and recomputed. The transport check below uses the same property.
  if (!v6 && base::internet_checksum(packet.first(20)) != 0) {
    return false;
  }
  const std::uint8_t protocol = v6 ? packet[6] : packet[9];
  return base::finish_checksum(base::add_words(pseudo_sum(packet, protocol), packet.subspan(at))) ==
         0;
}

// Some tests fill this by position, as in {Family::V4, 1201}, so the order of the fields matters.
struct SegmentSpec {
  Family family = Family::V4;
  std::uint32_t sequence = 1000;
  std::size_t payload = 100;
  std::uint8_t flags = ACK;
  std::uint16_t id = 7;
  std::uint16_t source_port = 40000;
  std::uint32_t acknowledgement = 555;
  std::uint32_t timestamp = 0x01020304; // in a timestamp option
};

// A TCP segment with a timestamp option from 10.9.0.2 (or fd00::2) to 10.9.0.1 (fd00::1),
// its payload bytes counting on from the sequence number, its checksums right.
base::Bytes segment(const SegmentSpec& spec) {
  const std::size_t at = ip_len(spec.family);
  // 32 is the TCP header of 20 bytes plus 12 bytes of options. The buffer starts zeroed, which
  // both checksum calculations below rely on.
  base::Bytes packet(at + 32 + spec.payload);
  if (spec.family == Family::V4) {
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    put16(packet, 4, spec.id);
    // The "don't fragment" bit, with a fragment offset of zero.
    put16(packet, 6, 0x4000);
    packet[8] = 64;
    packet[9] = 6;
    const std::uint8_t addresses[] = {10, 9, 0, 2, 10, 9, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
    put16(packet, 10, base::internet_checksum(base::ByteView(packet).first(20)));
  } else {
    packet[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, while the IPv4 length above counts the
    // whole packet.
    put16(packet, 4, static_cast<std::uint16_t>(packet.size() - 40));
    packet[6] = 6;
    packet[7] = 64;
    packet[8] = 0xfd;
    packet[23] = 2;
    packet[24] = 0xfd;
    packet[39] = 1;
  }
  put16(packet, at, spec.source_port);
  put16(packet, at + 2, 443);
  put32(packet, at + 4, spec.sequence);
  put32(packet, at + 8, spec.acknowledgement);
  // The header length in 32-bit words sits in the upper half of the byte: 8 words are 32 bytes.
  packet[at + 12] = 8 << 4;
  packet[at + 13] = spec.flags;
  put16(packet, at + 14, 501);
  // Two one-byte fillers, then option kind 8 (timestamps) of length 10; the two 32-bit values
  // follow and bring the options to 12 bytes.
  const std::uint8_t option[] = {1, 1, 8, 10};
  std::copy(std::begin(option), std::end(option), packet.begin() + static_cast<long>(at + 20));
  put32(packet, at + 24, spec.timestamp);
  put32(packet, at + 28, 0x0a0b0c0d);
  for (std::size_t i = 0; i < spec.payload; ++i) {
    // Tying the bytes to the sequence number makes the payloads of neighbouring segments one
    // continuous stream, so the joined payload is the same as that of one large segment.
    packet[at + 32 + i] = static_cast<std::uint8_t>((spec.sequence + i) * 7);
  }
  // Comes last, since it covers the ports, flags, options and payload written above.
  put16(packet, at + 16,
        base::finish_checksum(
            base::add_words(pseudo_sum(packet, 6), base::ByteView(packet).subspan(at))));
  return packet;
}

// A run of `count` full segments of one flow, the last `last_payload` long and with PSH.
std::vector<base::Bytes> run_of(Family family, std::size_t count, std::size_t payload,
                                std::size_t last_payload) {
  std::vector<base::Bytes> run;
  std::uint32_t sequence = 1000;
  // With three segments of 100 bytes the sequence numbers are 1000, 1100 and 1200 and the IPv4 ids
  // 7, 8 and 9, as one sender would number them.
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    SegmentSpec spec{family, sequence, last ? last_payload : payload,
                     static_cast<std::uint8_t>(last ? ACK | PSH : ACK),
                     static_cast<std::uint16_t>(7 + i)};
    run.push_back(segment(spec));
    sequence += static_cast<std::uint32_t>(spec.payload);
  }
  return run;
}

// The views only point into `packets`, which has to outlive them.
std::vector<base::ByteView> views_of(const std::vector<base::Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

// The write as the adapter takes it in: the head, then each packet without its first bytes.
base::Bytes written_bytes(const AdapterWrite& write, const std::vector<base::ByteView>& packets) {
  // The head supplies the offload header and, for a merged write, the one set of IP and TCP
  // headers; `skip` then leaves those headers out of the packets. Only the first `count` packets
  // belong to the write.
  base::Bytes bytes(write.head.begin(), write.head.begin() + static_cast<long>(write.head_len));
  for (std::size_t i = 0; i < write.count; ++i) {
    bytes.insert(bytes.end(), packets[i].begin() + static_cast<long>(write.skip), packets[i].end());
  }
  return bytes;
}

// Every packet the cutter gives for one read.
std::vector<base::Bytes> cut_all(base::ByteView read) {
  base::Result<PacketCutter> cutter = PacketCutter::start(read);
  EXPECT_TRUE(cutter) << cutter.error().chain_text();
  std::vector<base::Bytes> packets;
  // When start fails the loop does not run, and the caller gets an empty list besides the failed
  // expectation.
  while (cutter && cutter->has_next()) {
    // The buffer is made for the largest packet the cutter can give and then shrunk to the length
    // that next reports, because the last segment may be shorter.
    base::Bytes out(cutter->largest());
    out.resize(cutter->next(out));
    packets.push_back(std::move(out));
  }
  return packets;
}

// Lays out a read as the cutter expects it: the encoded offload header, with the packet directly
// behind.
base::Bytes with_header(const OffloadHeader& header, base::ByteView packet) {
  const auto encoded = encode_offload_header(header);
  base::Bytes read(encoded.begin(), encoded.end());
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

// Runs its tests once for IPv4 and once for IPv6, which differ in header length, in where the
// length field is and in having an id.
class CutAndMerge : public ::testing::TestWithParam<Family> {};

TEST_P(CutAndMerge, CutsASegmentedPacketIntoSegmentsWithTheirOwnHeadersAndChecksums) {
  const Family family = GetParam();
  const std::size_t at = ip_len(family);
  // What the system's TCP hands over: one packet of 250 payload bytes, to go out as 100-byte
  // segments, its checksum field holding only the pseudo-header's sum.
  base::Bytes super =
      segment({family, 0xfffffff0, 250, static_cast<std::uint8_t>(ACK | PSH | FIN | CWR), 0xfffe});
  // Replaces the finished checksum that segment wrote. The folded sum goes in without being
  // inverted, because the cutter still has to add the TCP bytes and finish it.
  put16(super, at + 16, base::fold_sum(pseudo_sum(super, 6)));
  // Headers end at at + 32, segments carry 100 bytes, and the checksum starts at the TCP header
  // with its field 16 bytes in.
  const OffloadHeader header{
      true,  family == Family::V4 ? SegmentationKind::TcpV4 : SegmentationKind::TcpV6,
      false, static_cast<std::uint16_t>(at + 32),
      100,   static_cast<std::uint16_t>(at),
      16};
  const std::vector<base::Bytes> cut = cut_all(with_header(header, super));
  ASSERT_EQ(cut.size(), 3u);
  // 250 bytes make 100 + 100 + 50. The sequence starts at 0xfffffff0, so adding 100 wraps to 0x54
  // and another 100 gives 0xb8. CWR stays on the first segment only, PSH and FIN on the last only,
  // since they speak of the start and the end of the data.
  struct Want {
    std::size_t payload;
    std::uint32_t sequence; // wraps past 2^32
    std::uint16_t id;       // wraps past 0xffff
    std::uint8_t flags;
  } const wants[] = {{100, 0xfffffff0, 0xfffe, ACK | CWR},
                     {100, 0x54, 0xffff, ACK},
                     {50, 0xb8, 0x0000, ACK | PSH | FIN}};
  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(i);
    const base::ByteView packet = cut[i];
    ASSERT_EQ(packet.size(), at + 32 + wants[i].payload);
    // IPv4 holds the total length at byte 2 and an id at byte 4; IPv6 has its payload length at
    // byte 4 and no id.
    if (family == Family::V4) {
      EXPECT_EQ(get16(packet, 2), packet.size());
      EXPECT_EQ(get16(packet, 4), wants[i].id);
    } else {
      EXPECT_EQ(get16(packet, 4), packet.size() - 40);
    }
    EXPECT_EQ(get32(packet, at + 4), wants[i].sequence);
    EXPECT_EQ(packet[at + 13], wants[i].flags);
    EXPECT_TRUE(checksums_hold(packet));
    // Headers and options as given, the payload the right slice.
    EXPECT_TRUE(std::equal(packet.begin() + static_cast<long>(at + 20),
                           packet.begin() + static_cast<long>(at + 32),
                           super.begin() + static_cast<long>(at + 20)));
    // Segment i takes the 100 bytes starting 100 * i into the large payload, so the third begins
    // at 200.
    EXPECT_TRUE(std::equal(packet.begin() + static_cast<long>(at + 32), packet.end(),
                           super.begin() + static_cast<long>(at + 32 + 100 * i)));
  }
}

TEST_P(CutAndMerge, MergesARunOfOneFlowsSegmentsThatCutsBackIntoTheSame) {
  const Family family = GetParam();
  const std::size_t at = ip_len(family);
  // Three payloads of 100 and one of 40, 340 bytes in all; only the last may be shorter, as
  // cutting works with one fixed size.
  const std::vector<base::Bytes> run = run_of(family, 4, 100, 40);
  const std::vector<base::ByteView> views = views_of(run);
  const AdapterWrite write = plan_adapter_write(views);
  ASSERT_EQ(write.count, 4u);
  // The IP and TCP headers of the packets are dropped, the first packet's too, because the head
  // holds the merged ones.
  EXPECT_EQ(write.skip, at + 32);
  const base::Bytes bytes = written_bytes(write, views);
  // The offload header: finish the TCP checksum, cut as TCP of the family into 100 bytes.
  const std::uint8_t kind = family == Family::V4 ? 1 : 4;
  // Two-byte fields are low byte first here, unlike those in the packet. For IPv4 the bytes are 1,
  // 1, 52, 0, 100, 0, 20, 0, 16, 0.
  const std::uint8_t want_header[] = {1,   kind, static_cast<std::uint8_t>(at + 32), 0,
                                      100, 0,    static_cast<std::uint8_t>(at),      0,
                                      16,  0};
  EXPECT_TRUE(std::equal(std::begin(want_header), std::end(want_header), bytes.begin()));
  const base::ByteView merged = base::ByteView(bytes).subspan(OFFLOAD_HEADER_LEN);
  // 392 bytes for IPv4 and 412 for IPv6: one set of headers and the joined payload.
  ASSERT_EQ(merged.size(), at + 32 + 340);
  if (family == Family::V4) {
    EXPECT_EQ(get16(merged, 2), merged.size());
    EXPECT_EQ(base::internet_checksum(merged.first(20)), 0);
  } else {
    EXPECT_EQ(get16(merged, 4), merged.size() - 40);
  }
  // PSH comes from the last segment and has to survive the merge, or the cut could not put it
  // back.
  EXPECT_EQ(merged[at + 13], ACK | PSH);
  // The TCP checksum is left half done, as the offload header's first byte announces: the field
  // holds only the pseudo-header's sum, taken over the merged length.
  EXPECT_EQ(get16(merged, at + 16), base::fold_sum(pseudo_sum(merged, 6)));
  // Equal to the last byte, so ids, sequence numbers, lengths and checksums all have to be rebuilt
  // as they were.
  EXPECT_EQ(cut_all(bytes), run);
}

INSTANTIATE_TEST_SUITE_P(Families, CutAndMerge, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return info.param == Family::V4 ? "V4" : "V6"; });

TEST(PlanAdapterWrite, EndsTheRunBeforeASegmentThatCannotJoinIt) {
  const auto base_run = [] {
    return run_of(Family::V4, 3, 100, 100);
  };
  // `want` is how many leading packets the write may take; what comes after them is left for a
  // later write.
  struct Case {
    std::string name;
    std::vector<base::Bytes> packets;
    std::size_t want;
  };
  std::vector<Case> cases;
  {
    std::vector<base::Bytes> run = base_run();
    cases.push_back({"three in a row", run, 3});
  }
  // Swaps the third segment of a run that would otherwise merge whole. The first two still fit
  // together, so the expected count is 2.
  const auto third_is = [&](std::string name, SegmentSpec spec) {
    std::vector<base::Bytes> run = base_run();
    run[2] = segment(spec);
    cases.push_back({std::move(name), std::move(run), 2});
  };
  // The second segment ends at 1200, so a start at 1201 leaves one byte out.
  third_is("a gap in the sequence", {Family::V4, 1201});
  third_is("another port", {.sequence = 1200, .source_port = 40001});
  third_is("another acknowledgement", {.sequence = 1200, .acknowledgement = 556});
  third_is("another timestamp", {.sequence = 1200, .timestamp = 0x01020305});
  third_is("a longer payload", {.sequence = 1200, .payload = 101});
  third_is("FIN", {.sequence = 1200, .flags = ACK | FIN});
  third_is("another family", {Family::V6, 1200});
  {
    std::vector<base::Bytes> run = base_run();
    // The segment with PSH still joins, but it closes the run: cutting sets PSH on the last
    // segment only, so one in the middle would move.
    run[1] = segment({.sequence = 1100, .flags = ACK | PSH, .id = 8});
    cases.push_back({"after PSH", std::move(run), 2});
  }
  {
    std::vector<base::Bytes> run = base_run();
    // A shorter segment may only be the last. With 100-byte cuts, anything after it would be split
    // at other places than before: 100, 50 and 100 would come back as 100, 100 and 50.
    run[1] = segment({.sequence = 1100, .payload = 50, .id = 8});
    run[2] = segment({.sequence = 1150});
    cases.push_back({"after a shorter segment", std::move(run), 2});
  }
  {
    std::vector<base::Bytes> run = base_run();
    run[0] = segment({.flags = ACK | PSH});
    cases.push_back({"a first segment with PSH is alone", std::move(run), 1});
  }
  {
    std::vector<base::Bytes> run = base_run();
    // Sequence 999 is followed directly by 1000, yet a segment without data gives nothing to cut
    // and goes out alone.
    run[0] = segment({.sequence = 999, .payload = 0, .flags = SYN});
    cases.push_back({"a segment without payload is alone", std::move(run), 1});
  }
  {
    std::vector<base::Bytes> run = base_run();
    // Only the protocol byte changes and the header checksum is left stale, which does no harm
    // here because a packet sent alone passes through untouched.
    run[0][9] = 17; // UDP
    cases.push_back({"not TCP", std::move(run), 1});
  }
  // 47 segments of 1400 bytes would pass 64 KiB.
  cases.push_back({"no more than 64 KiB", run_of(Family::V4, 47, 1400, 1400), 46});
  // 70 payloads of 10 bytes come nowhere near the size limit, so only the cap on the number of
  // segments can end this run.
  cases.push_back(
      {"no more than the most segments", run_of(Family::V4, 70, 10, 10), MERGED_SEGMENTS_MAX});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<base::ByteView> views = views_of(c.packets);
    const AdapterWrite write = plan_adapter_write(views);
    EXPECT_EQ(write.count, c.want);
    const base::Bytes bytes = written_bytes(write, views);
    if (c.want == 1) {
      // Alone: a plain offload header before the packet as it is.
      EXPECT_EQ(bytes, with_header({}, c.packets[0]));
    } else {
      // Cutting the write must give back just the first `want` packets; the end of the compared
      // range is moved back by the number left out.
      const std::vector<base::Bytes> cut = cut_all(bytes);
      EXPECT_TRUE(std::equal(cut.begin(), cut.end(), c.packets.begin(),
                             c.packets.end() - static_cast<long>(c.packets.size() - c.want)));
    }
  }
}

TEST(PacketCutter, FinishesAChecksumLeftToIt) {
  // A UDP datagram whose checksum field holds the pseudo-header's sum, as the system leaves it.
  base::Bytes udp(20 + 8 + 11);
  udp[0] = 0x45;
  put16(udp, 2, static_cast<std::uint16_t>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  udp[12] = 10;
  udp[15] = 2;
  udp[16] = 10;
  udp[19] = 1;
  put16(udp, 10, base::internet_checksum(base::ByteView(udp).first(20)));
  put16(udp, 20, 5000);
  put16(udp, 22, 53);
  // The UDP length is its 8-byte header plus the 11 bytes of text.
  put16(udp, 24, 19);
  std::copy_n("hello there", 11, udp.begin() + 28);
  // The field lies 6 bytes into the UDP header, which starts at byte 20; the offload header below
  // gives the same place as 20 and 6.
  put16(udp, 26, base::fold_sum(pseudo_sum(udp, 17)));
  const std::vector<base::Bytes> cut =
      cut_all(with_header({true, SegmentationKind::None, false, 0, 0, 20, 6}, udp));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(checksums_hold(cut[0]));
  // Without the flag the packet comes out as it is.
  const base::Bytes whole = segment({});
  EXPECT_EQ(cut_all(with_header({}, whole)), std::vector<base::Bytes>{whole});
}

TEST(PacketCutter, RefusesAHeaderThatDisagreesWithThePacket) {
  const base::Bytes v4 = segment({});
  const base::Bytes v6 = segment({Family::V6});
  // Fits the packet `v4` as it stands: headers of 20 + 32 = 52 bytes and 100 bytes of payload in
  // segments of 50. The cases below break one thing at a time.
  const OffloadHeader cut_v4{true, SegmentationKind::TcpV4, false, 52, 50, 20, 16};
  base::Bytes udp_kind = with_header(cut_v4, v4);
  // Byte 1 of the encoded header is the kind of segmentation.
  udp_kind[1] = 3;
  base::Bytes not_tcp = with_header(cut_v4, v4);
  // Byte 9 of the IPv4 header, behind the offload header, is the protocol; 17 is UDP, which
  // contradicts the TCP kind.
  not_tcp[OFFLOAD_HEADER_LEN + 9] = 17;
  // Cut off after 20 bytes of TCP header, although that header gives its own length as 32.
  base::Bytes long_tcp_header = with_header(cut_v4, base::ByteView(v4).first(40));
  // The checksum place of 140 lies inside the 152-byte packet, but its field at 140 + 16 = 156
  // does not, so testing the start alone would let it through.
  struct Case {
    std::string name;
    base::Bytes read;
    std::string want;
  } const cases[] = {
      {"shorter than the header", base::Bytes(9), "offload header: length"},
      {"checksum place past the end",
       with_header({true, SegmentationKind::None, false, 0, 0, 140, 16}, v4),
       "offload header: checksum place"},
      {"a kind not asked for", udp_kind, "offload header: segmentation of kind 3"},
      {"the other family", with_header(cut_v4, v6), "offload header: segmentation"},
      {"not TCP", not_tcp, "offload header: segmentation"},
      {"a TCP header past the end", long_tcp_header, "offload header: segmentation"},
      {"segments of nothing",
       with_header({true, SegmentationKind::TcpV4, false, 52, 0, 20, 16}, v4),
       "offload header: segment size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PacketCutter> cutter = PacketCutter::start(c.read);
    ASSERT_FALSE(cutter);
    // Compares only the beginning of the message, so `want` may leave out details that follow.
    EXPECT_EQ(cutter.error().chain_text().rfind(c.want, 0), 0u) << cutter.error().chain_text();
  }
}

} // namespace
} // namespace quorvel::sys
