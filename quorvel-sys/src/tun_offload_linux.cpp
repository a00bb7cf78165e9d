/*
 * Translates between the large TCP packets that the system's offload exchanges with a TUN device
 * and ordinary packets of the segment size. For reads, PacketCutter::start checks the offload
 * header and the packet's headers, and each call of next then builds one complete packet with its
 * own lengths, sequence number and checksums. For writes, plan_adapter_write looks for a run of
 * consecutive segments at the front of a batch and prepares one shared head for them, leaving the
 * payloads where they are. Checks are made up front because the later steps index into the packets
 * without looking again.
 */
#include "quorvel/sys/tun_offload.h"

#include "quorvel/base/internet_checksum.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::sys {
namespace {

// The system's virtio network header; its own header cannot be included from C++, as a field
// of it is named `class`.
constexpr std::uint8_t CHECKSUM_TO_FINISH = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t ECN_BIT = 0x80;         // VIRTIO_NET_HDR_GSO_ECN

constexpr std::size_t IPV4_HEADER_LEN = 20;
constexpr std::size_t IPV6_HEADER_LEN = 40;
constexpr std::size_t TCP_HEADER_LEN = 20;
constexpr std::size_t TCP_CHECKSUM_AT = 16;
constexpr std::size_t LARGEST_PACKET = 65535;
constexpr std::uint8_t PROTOCOL_TCP = 6;
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::uint8_t TCP_CWR = 0x80;
// IPv4's more-fragments flag and fragment offset.
constexpr std::uint16_t FRAGMENT_BITS = 0x3fff;

std::uint16_t get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(get16(at)) << 16 | get16(at + 2);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, static_cast<std::uint16_t>(value >> 16));
  put16(at + 2, static_cast<std::uint16_t>(value));
}
// The offload header's fields are read and written little-endian, unlike the big-endian fields of
// the packets. A segment size of 1460, 0x05b4, is stored as b4 05.
std::uint16_t get_le16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
void put_le16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Reads the first byte, so callers must have made sure that the packet is not empty.
bool is_v6(base::ByteView packet) {
  return packet[0] >> 4 == 6;
}

// The sum of the pseudo-header that TCP and UDP checksums cover.
std::uint32_t pseudo_header_sum(base::ByteView packet, std::uint8_t protocol,
                                std::size_t transport_len) {
  // The two addresses lie side by side: 32 bytes from offset 8 in IPv6, 8 bytes from offset 12 in
  // IPv4. The length is added as one 16-bit word, so it must not exceed 65535.
  const base::ByteView addresses = is_v6(packet) ? packet.subspan(8, 32) : packet.subspan(12, 8);
  std::uint32_t sum = base::add_words(0, addresses);
  sum = base::add_word(sum, protocol);
  return base::add_word(sum, static_cast<std::uint16_t>(transport_len));
}

// The checksum of the IPv4 header at the front of `packet`, computed again.
void refresh_ipv4_checksum(std::uint8_t* packet, std::size_t header_len) {
  // The field is part of the bytes summed and has to be zero while they are.
  put16(packet + 10, 0);
  put16(packet + 10, base::internet_checksum(base::ByteView(packet, header_len)));
}

// Zero stands for a header cut short. For IPv6 this is the next-header field of the fixed header;
// extension headers are not followed, so TCP behind one does not count as TCP.
std::uint8_t transport_protocol(base::ByteView packet) {
  if (is_v6(packet)) {
    return packet.size() >= IPV6_HEADER_LEN ? packet[6] : 0;
  }
  return packet.size() >= IPV4_HEADER_LEN ? packet[9] : 0;
}

base::Error bad_header(std::string field, std::string what) {
  return base::Error("offload header: " + field + " " + what, base::ErrorKind::InvalidData);
}

// A TCP segment that may take part in a merged write.
struct Segment {
  std::size_t transport_at = 0;
  std::size_t headers_len = 0;
  std::size_t payload_len = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
};

// Returns nothing for any packet that must be written as it is: not TCP, an IPv4 fragment, headers
// cut short, or a length field that disagrees with the bytes given. The last would make the
// payload length, and with it the merged packet, wrong.
std::optional<Segment> read_segment(base::ByteView packet) {
  Segment segment;
  if (packet.size() >= IPV6_HEADER_LEN && is_v6(packet)) {
    // The IPv6 length field leaves out the 40-byte header, whereas the IPv4 one below counts its
    // header.
    if (packet[6] != PROTOCOL_TCP || get16(packet.data() + 4) + IPV6_HEADER_LEN != packet.size()) {
      return std::nullopt;
    }
    segment.transport_at = IPV6_HEADER_LEN;
  } else if (packet.size() >= IPV4_HEADER_LEN && packet[0] >> 4 == 4) {
    const std::size_t header_len = (packet[0] & 0x0f) * 4U;
    // The mask leaves out the don't-fragment bit, so packets carrying it can still be merged.
    if (header_len < IPV4_HEADER_LEN || packet[9] != PROTOCOL_TCP ||
        get16(packet.data() + 2) != packet.size() ||
        (get16(packet.data() + 6) & FRAGMENT_BITS) != 0) {
      return std::nullopt;
    }
    segment.transport_at = header_len;
  } else {
    return std::nullopt;
  }
  if (packet.size() < segment.transport_at + TCP_HEADER_LEN) {
    return std::nullopt;
  }
  const std::uint8_t* tcp = packet.data() + segment.transport_at;
  // The upper four bits count 32-bit words: a value of 8 is a 32-byte header, 12 of them options.
  const std::size_t tcp_len = (tcp[12] >> 4) * 4U;
  if (tcp_len < TCP_HEADER_LEN || packet.size() < segment.transport_at + tcp_len) {
    return std::nullopt;
  }
  segment.headers_len = segment.transport_at + tcp_len;
  segment.payload_len = packet.size() - segment.headers_len;
  segment.sequence = get32(tcp + 4);
  segment.flags = tcp[13];
  return segment;
}

// Whether the headers of two segments agree in all that a merged packet keeps of them: all but
// the lengths, the IPv4 identification and checksum, and the TCP sequence number, flags and
// checksum.
bool same_headers(base::ByteView first, base::ByteView other, const Segment& segment) {
  const std::uint8_t* a = first.data();
  const std::uint8_t* b = other.data();
  const bool v6 = is_v6(first);
  // Both packets are indexed up to the first one's header length, so the caller compares the
  // header lengths and IP versions before this.
  for (std::size_t at = 0; at < segment.transport_at; ++at) {
    const bool varies = v6 ? (at == 4 || at == 5) : (at >= 2 && at <= 5) || at == 10 || at == 11;
    if (!varies && a[at] != b[at]) {
      return false;
    }
  }
  // TCP options, the acknowledgement number and the window are compared as well, so segments whose
  // timestamps differ stay apart: the merged packet has room for one set of them.
  for (std::size_t at = segment.transport_at; at < segment.headers_len; ++at) {
    const std::size_t in_tcp = at - segment.transport_at;
    const bool varies = (in_tcp >= 4 && in_tcp <= 7) || in_tcp == 13 || in_tcp == TCP_CHECKSUM_AT ||
                        in_tcp == TCP_CHECKSUM_AT + 1;
    if (!varies && a[at] != b[at]) {
      return false;
    }
  }
  return true;
}

} // namespace

std::array<std::uint8_t, OFFLOAD_HEADER_LEN> encode_offload_header(const OffloadHeader& header) {
  std::array<std::uint8_t, OFFLOAD_HEADER_LEN> bytes{};
  bytes[0] = header.checksum_to_finish ? CHECKSUM_TO_FINISH : 0;
  // The ECN mark shares the byte with the segmentation kind, which is why start masks it off
  // before comparing kinds.
  bytes[1] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(header.segmentation) |
                                       (header.ecn ? ECN_BIT : 0));
  put_le16(bytes.data() + 2, header.header_len);
  put_le16(bytes.data() + 4, header.segment_size);
  put_le16(bytes.data() + 6, header.checksum_start);
  put_le16(bytes.data() + 8, header.checksum_offset);
  return bytes;
}

// Reads the offload header, then checks as much of the packet as the cutting relies on, so that
// next can work without failing. Packets without segmentation return early with a count of one,
// and their contents are not parsed.
base::Result<PacketCutter> PacketCutter::start(base::ByteView read) {
  if (read.size() < OFFLOAD_HEADER_LEN) {
    return bad_header("length", "is shorter than its ten bytes");
  }
  PacketCutter cutter;
  OffloadHeader& header = cutter.header_;
  header.checksum_to_finish = (read[0] & CHECKSUM_TO_FINISH) != 0;
  header.ecn = (read[1] & ECN_BIT) != 0;
  const std::uint8_t kind = read[1] & ~ECN_BIT;
  header.header_len = get_le16(read.data() + 2);
  header.segment_size = get_le16(read.data() + 4);
  header.checksum_start = get_le16(read.data() + 6);
  header.checksum_offset = get_le16(read.data() + 8);
  const base::ByteView packet = read.subspan(OFFLOAD_HEADER_LEN);
  cutter.packet_ = packet;
  // The field is two bytes long, hence the 2: a start of 20 and an offset of 16 need at least 38
  // bytes. Widening to size_t first keeps the sum from wrapping at 16 bits.
  if (header.checksum_to_finish &&
      std::size_t{header.checksum_start} + header.checksum_offset + 2 > packet.size()) {
    return bad_header("checksum place", "is past the packet's end");
  }
  switch (kind) {
  case static_cast<std::uint8_t>(SegmentationKind::None):
    header.segmentation = SegmentationKind::None;
    cutter.count_ = 1;
    return cutter;
  case static_cast<std::uint8_t>(SegmentationKind::TcpV4):
    header.segmentation = SegmentationKind::TcpV4;
    break;
  case static_cast<std::uint8_t>(SegmentationKind::TcpV6):
    header.segmentation = SegmentationKind::TcpV6;
    break;
  default:
    return bad_header("segmentation", "of kind " + std::to_string(kind) + " is not taken");
  }
  const bool v6 = header.segmentation == SegmentationKind::TcpV6;
  // The order matters: is_v6 reads the first byte, so the empty packet has to be ruled out before
  // it.
  if (packet.empty() || is_v6(packet) != v6 ||
      packet.size() < (v6 ? IPV6_HEADER_LEN : IPV4_HEADER_LEN)) {
    return bad_header("segmentation", "does not match the packet's IP version");
  }
  // The IPv4 header length comes from the packet and may be less than 20 for a malformed one,
  // which the next check refuses.
  cutter.transport_at_ = v6 ? IPV6_HEADER_LEN : (packet[0] & 0x0f) * 4U;
  if (transport_protocol(packet) != PROTOCOL_TCP || cutter.transport_at_ < IPV4_HEADER_LEN ||
      packet.size() < cutter.transport_at_ + TCP_HEADER_LEN) {
    return bad_header("segmentation", "is of a packet that is not TCP");
  }
  const std::size_t tcp_len = (packet[cutter.transport_at_ + 12] >> 4) * 4U;
  if (tcp_len < TCP_HEADER_LEN || packet.size() < cutter.transport_at_ + tcp_len) {
    return bad_header("segmentation", "is of a TCP header past the packet's end");
  }
  // The size is the divisor of the segment count below.
  if (header.segment_size == 0) {
    return bad_header("segment size", "is zero");
  }
  cutter.headers_len_ = cutter.transport_at_ + tcp_len;
  const std::size_t payload = packet.size() - cutter.headers_len_;
  // Rounds up: 3000 bytes of payload at 1460 a segment give (3000 + 1459) / 1460 = 3. The lower
  // bound of 1 keeps a packet with headers but no payload from vanishing.
  cutter.count_ =
      std::max<std::size_t>(1, (payload + header.segment_size - 1) / header.segment_size);
  return cutter;
}

// The room that next needs in its output. With 40 bytes of headers and segments of 1460 it is
// 1500, but 540 if the whole payload is just 500 bytes.
std::size_t PacketCutter::largest() const {
  if (header_.segmentation == SegmentationKind::None) {
    return packet_.size();
  }
  return headers_len_ + std::min<std::size_t>(header_.segment_size, packet_.size() - headers_len_);
}

// Builds one packet in out, which must hold at least largest() bytes. It must not be called more
// than count_ times, as a later index would put payload_at past the packet's end and make the
// subtraction below wrap.
std::size_t PacketCutter::next(std::span<std::uint8_t> out) {
  const std::size_t index = next_++;
  if (header_.segmentation == SegmentationKind::None) {
    std::copy(packet_.begin(), packet_.end(), out.begin());
    if (header_.checksum_to_finish) {
      // The field holds the pseudo-header's sum; the rest of the bytes from the start are added.
      std::uint16_t value = base::internet_checksum(
          base::ByteView(out.data(), packet_.size()).subspan(header_.checksum_start));
      if (value == 0 && transport_protocol(packet_) == PROTOCOL_UDP) {
        value = 0xffff; // zero would mean "no checksum"
      }
      put16(out.data() + header_.checksum_start + header_.checksum_offset, value);
    }
    return packet_.size();
  }
  // With 40 bytes of headers, segments of 1460 and a packet of 3040 bytes, index 2 starts at 40 +
  // 2920 = 2960 and takes the remaining 80 bytes, giving a packet of 120.
  const std::size_t payload_at = headers_len_ + index * header_.segment_size;
  const std::size_t payload_len =
      std::min<std::size_t>(header_.segment_size, packet_.size() - payload_at);
  const std::size_t length = headers_len_ + payload_len;
  std::copy_n(packet_.begin(), headers_len_, out.begin());
  std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(payload_at), payload_len,
              out.begin() + static_cast<std::ptrdiff_t>(headers_len_));
  std::uint8_t* ip = out.data();
  if (header_.segmentation == SegmentationKind::TcpV6) {
    put16(ip + 4, static_cast<std::uint16_t>(length - IPV6_HEADER_LEN));
  } else {
    put16(ip + 2, static_cast<std::uint16_t>(length));
    // Each piece gets its own identification, counting up from the original's; the cast lets it
    // wrap from 65535 to 0.
    put16(ip + 4, static_cast<std::uint16_t>(get16(packet_.data() + 4) + index));
    // Must follow the changes to length and identification, which the sum covers.
    refresh_ipv4_checksum(ip, transport_at_);
  }
  std::uint8_t* tcp = ip + transport_at_;
  // Moves on by the payload bytes before this piece: from 1000 with segments of 1460, the pieces
  // carry 1000, 2460 and 3920. The cast wraps at 32 bits, as TCP sequence numbers do.
  put32(tcp + 4, static_cast<std::uint32_t>(get32(packet_.data() + transport_at_ + 4) +
                                            index * header_.segment_size));
  // FIN and PSH belong to the end of the data, so only the last piece keeps them; a FIN on an
  // earlier one would end the stream before the remaining bytes.
  if (index + 1 < count_) {
    tcp[13] &= static_cast<std::uint8_t>(~(TCP_FIN | TCP_PSH));
  }
  // CWR answers a congestion signal once, so it stays on the first piece alone.
  if (index > 0) {
    tcp[13] &= static_cast<std::uint8_t>(~TCP_CWR);
  }
  // The copied headers still hold the large packet's checksum field, which must not enter the new
  // sum.
  put16(tcp + TCP_CHECKSUM_AT, 0);
  const std::size_t tcp_len = length - transport_at_;
  std::uint32_t sum = pseudo_header_sum(packet_, PROTOCOL_TCP, tcp_len);
  sum = base::add_words(sum, base::ByteView(tcp, tcp_len));
  put16(tcp + TCP_CHECKSUM_AT, base::finish_checksum(sum));
  return length;
}

// Plans the write for the front of packets, which must not be empty. Where nothing can be merged,
// the result keeps its initial values and a plain offload header; otherwise count tells how many
// packets the write uses up.
AdapterWrite plan_adapter_write(std::span<const base::ByteView> packets) {
  AdapterWrite write;
  const std::array<std::uint8_t, OFFLOAD_HEADER_LEN> plain = encode_offload_header({});
  std::copy(plain.begin(), plain.end(), write.head.begin());
  const base::ByteView first = packets[0];
  const std::optional<Segment> lead = read_segment(first);
  // The flags must be exactly ACK, so a segment with SYN, FIN, RST or PSH does not start a run.
  // Neither does a bare acknowledgement, having no payload, nor one whose headers would not fit
  // into the head.
  if (!lead || lead->payload_len == 0 || lead->flags != TCP_ACK ||
      lead->headers_len > LARGEST_SEGMENT_HEADERS) {
    return write;
  }
  std::size_t total = first.size();
  Segment last = *lead;
  std::size_t count = 1;
  while (count < packets.size() && count < MERGED_SEGMENTS_MAX) {
    // Only the last segment may be shorter, and only it may carry PSH.
    if (last.payload_len != lead->payload_len || last.flags != TCP_ACK) {
      break;
    }
    const base::ByteView packet = packets[count];
    const std::optional<Segment> next = read_segment(packet);
    // The cheap checks come first and same_headers last, since it relies on equal header lengths
    // and versions. The sequence must continue without a gap: after 1000 with 1400 bytes of
    // payload, only 2400 is taken. The total is limited because the IP length field has 16 bits.
    if (!next || next->headers_len != lead->headers_len ||
        next->transport_at != lead->transport_at || is_v6(packet) != is_v6(first) ||
        next->payload_len == 0 || next->payload_len > lead->payload_len ||
        (next->flags != TCP_ACK && next->flags != (TCP_ACK | TCP_PSH)) ||
        next->sequence != last.sequence + last.payload_len ||
        total + next->payload_len > LARGEST_PACKET || !same_headers(first, packet, *lead)) {
      break;
    }
    // The headers are counted once, through first.size(): three packets of 40 + 1400 bytes total
    // 4240.
    total += next->payload_len;
    last = *next;
    ++count;
  }
  if (count == 1) {
    return write;
  }
  const bool v6 = is_v6(first);
  OffloadHeader header;
  header.checksum_to_finish = true;
  header.segmentation = v6 ? SegmentationKind::TcpV6 : SegmentationKind::TcpV4;
  header.header_len = static_cast<std::uint16_t>(lead->headers_len);
  // The system cuts at this size again if it needs to, which gives back the original boundaries
  // because all segments but the last have the lead's length.
  header.segment_size = static_cast<std::uint16_t>(lead->payload_len);
  header.checksum_start = static_cast<std::uint16_t>(lead->transport_at);
  header.checksum_offset = TCP_CHECKSUM_AT;
  const std::array<std::uint8_t, OFFLOAD_HEADER_LEN> offload = encode_offload_header(header);
  std::copy(offload.begin(), offload.end(), write.head.begin());
  std::uint8_t* ip = write.head.data() + OFFLOAD_HEADER_LEN;
  // The copy comes from the first packet, so the merged one keeps its sequence number and IPv4
  // identification, from which later pieces count up.
  std::copy_n(first.begin(), lead->headers_len, ip);
  if (v6) {
    put16(ip + 4, static_cast<std::uint16_t>(total - IPV6_HEADER_LEN));
  } else {
    put16(ip + 2, static_cast<std::uint16_t>(total));
    refresh_ipv4_checksum(ip, lead->transport_at);
  }
  std::uint8_t* tcp = ip + lead->transport_at;
  // All segments before the last have plain ACK, so taking the last one's flags loses nothing and
  // keeps its PSH.
  tcp[13] = last.flags;
  // The system finishes the checksum from the pseudo-header's sum, as its own TCP leaves it.
  const std::size_t tcp_len = total - lead->transport_at;
  put16(tcp + TCP_CHECKSUM_AT, base::fold_sum(pseudo_header_sum(
                                   base::ByteView(ip, lead->headers_len), PROTOCOL_TCP, tcp_len)));
  // For three IPv4 packets of 40 + 1400 bytes the head is 10 + 40 = 50 bytes long, count is 3 and
  // skip is 40, so the writer appends three pieces of 1400 bytes.
  write.head_len = OFFLOAD_HEADER_LEN + lead->headers_len;
  write.count = count;
  write.skip = lead->headers_len;
  return write;
}

} // namespace quorvel::sys
