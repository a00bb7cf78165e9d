#include "endpoint/bare_ping.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::transport::detail {
namespace {

// Frame types of RFC 9000, section 19.
constexpr std::uint64_t FRAME_PADDING = 0x00;
constexpr std::uint64_t FRAME_PING = 0x01;
constexpr std::uint64_t FRAME_ACK = 0x02;
constexpr std::uint64_t FRAME_ACK_ECN = 0x03;

// Reads frames' variable-length integers (RFC 9000, section 16) from the front.
class FrameReader {
public:
  explicit FrameReader(base::ByteView bytes) : bytes_(bytes) {}

  bool at_end() const { return at_ == bytes_.size(); }

  std::optional<std::uint64_t> varint() {
    if (at_ >= bytes_.size()) {
      return std::nullopt;
    }
    const std::size_t length = std::size_t{1} << (bytes_[at_] >> 6);
    if (bytes_.size() - at_ < length) {
      return std::nullopt;
    }
    std::uint64_t value = bytes_[at_] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
      value = (value << 8) | bytes_[at_ + i];
    }
    at_ += length;
    return value;
  }

  // Skips `count` integers; false when the frames end first.
  bool skip(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!varint()) {
        return false;
      }
    }
    return true;
  }

private:
  base::ByteView bytes_;
  std::size_t at_ = 0;
};

// Skips the rest of an ACK frame after its type; false when it does not end within the frames.
bool skip_ack(FrameReader& reader, bool ecn) {
  // Largest acknowledged, delay, then the range count.
  if (!reader.skip(2)) {
    return false;
  }
  const std::optional<std::uint64_t> ranges = reader.varint();
  // The first range, then a gap and a length for each further one; three ECN counts last. A
  // count larger than the bytes left fails as the frames run out.
  return ranges && reader.skip(1) && *ranges <= UINT64_MAX / 2 && reader.skip(*ranges * 2) &&
         (!ecn || reader.skip(3));
}

} // namespace

bool is_bare_ping(base::ByteView frames) {
  FrameReader reader(frames);
  bool ping = false;
  while (!reader.at_end()) {
    const std::optional<std::uint64_t> type = reader.varint();
    if (!type) {
      return false;
    }
    switch (*type) {
    case FRAME_PADDING:
      break;
    case FRAME_PING:
      ping = true;
      break;
    case FRAME_ACK:
    case FRAME_ACK_ECN:
      if (!skip_ack(reader, *type == FRAME_ACK_ECN)) {
        return false;
      }
      break;
    default:
      return false;
    }
  }
  return ping;
}

} // namespace quorvel::transport::detail
