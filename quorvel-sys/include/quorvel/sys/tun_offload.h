#pragma once
// Segmentation offload through the adapter. The adapter is opened so that every packet read or
// written is preceded by a small offload header: the system's TCP may then hand the adapter
// one TCP packet of up to 64 KiB with the note "cut me into segments of N bytes", and take
// such a packet from it in one piece. Everything above the adapter still sees packets of the
// private network's MTU, so the cutting is done here on reads, and runs of segments of one
// flow are merged here on writes.
//
// The offload header, ten bytes, little-endian:
//
//     flags u8 (1: the checksum at checksum_start + checksum_offset is still to be finished)
//     segmentation u8 (0 none, 1 TCP over IPv4, 4 TCP over IPv6; 0x80 added: ECN)
//     header_len u16 (IP and TCP headers of a segment)   segment_size u16 (payload bytes)
//     checksum_start u16 (where the summed bytes start)  checksum_offset u16 (from there)

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::sys {

inline constexpr std::size_t OFFLOAD_HEADER_LEN = 10;
// The longest IP and TCP headers of a segment (60 each).
inline constexpr std::size_t LARGEST_SEGMENT_HEADERS = 120;
// The most segments one merged write carries, as the system's own receive-side merging.
inline constexpr std::size_t MERGED_SEGMENTS_MAX = 64;

enum class SegmentationKind : std::uint8_t {
  None = 0,
  TcpV4 = 1,
  TcpV6 = 4,
};

struct OffloadHeader {
  bool checksum_to_finish = false;
  SegmentationKind segmentation = SegmentationKind::None;
  bool ecn = false;
  std::uint16_t header_len = 0;
  std::uint16_t segment_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
};

std::array<std::uint8_t, OFFLOAD_HEADER_LEN> encode_offload_header(const OffloadHeader& header);

// Cuts one read from the adapter (the offload header, then the packet) into packets of the
// private network: a segmented TCP packet into its segments, each with its own IP length,
// IPv4 identification (counting up from the first), sequence number and checksums; FIN and PSH
// stay on the last segment, CWR on the first. A packet that is not segmented comes out as it
// is, its checksum finished when the header asks for that. The read is borrowed and must
// outlive the cutter.
class PacketCutter {
public:
  // Fails when the header and the packet disagree (the error names the field): a length past
  // the packet's end, a segmentation of something that is not TCP of that family, a segment
  // size of zero.
  static base::Result<PacketCutter> start(base::ByteView read);

  bool has_next() const { return next_ < count_; }
  // Writes the next packet into `out`, which holds at least `largest()` bytes; its length.
  std::size_t next(std::span<std::uint8_t> out);
  // The length of the longest packet `next` gives.
  std::size_t largest() const;

private:
  PacketCutter() = default;

  base::ByteView packet_;
  OffloadHeader header_;
  std::size_t headers_len_ = 0;  // IP and TCP headers of every segment
  std::size_t transport_at_ = 0; // where TCP starts
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// One write to the adapter: `head` (the offload header, then, for merged segments, the IP and
// TCP headers of the merged packet), then the packets of the batch from `first` on, `count` of
// them, each without its first `skip` bytes.
struct AdapterWrite {
  std::array<std::uint8_t, OFFLOAD_HEADER_LEN + LARGEST_SEGMENT_HEADERS> head{};
  std::size_t head_len = OFFLOAD_HEADER_LEN;
  std::size_t count = 1;
  std::size_t skip = 0;
};

// How the packets at the front of `packets` go to the adapter in one write: a run of TCP
// segments that follow one another in one flow (same addresses, ports and headers but for the
// sequence number, a segment of equal size but the shorter last, only ACK set and PSH on the
// last) becomes one segmented packet of at most 64 KiB; anything else is written alone.
// `packets` is not empty.
AdapterWrite plan_adapter_write(std::span<const base::ByteView> packets);

} // namespace quorvel::sys
