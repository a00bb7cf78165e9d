#pragma once
// The newest bytes of a stream of output, at most a limit of them, with the stream position of
// the first one kept. Appending and copying out are one or two block copies each, whatever the
// sizes; the store grows with the output up to the limit and then turns into a ring.

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::agent {

class OutputRing {
public:
  // `limit` is at least 1.
  explicit OutputRing(std::size_t limit) : limit_(limit) {}

  // Keeps `bytes` after the kept ones, dropping the oldest beyond the limit.
  void append(base::ByteView bytes);
  // How many bytes were dropped since the start: the position of the first kept byte.
  std::uint64_t dropped() const { return dropped_; }
  std::size_t size() const { return size_; }
  // Copies the kept bytes from `offset` (counted from the first kept byte) into `into`, as many
  // as fit and are kept; how many it copied.
  std::size_t copy_out(std::size_t offset, std::span<std::uint8_t> into) const;

private:
  const std::size_t limit_;
  // Grows while fewer than `limit_` bytes came, the oldest at 0; then `limit_` long, the oldest
  // at `head_`.
  base::Bytes store_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

} // namespace quorvel::agent
