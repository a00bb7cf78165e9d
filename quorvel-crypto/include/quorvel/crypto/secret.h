#pragma once
// Secret bytes: zeroed when they go away, compared in constant time, never printed.

#include "quorvel/base/bytes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto {

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void secure_zero(std::span<std::uint8_t> bytes);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(base::ByteView a, base::ByteView b);

// A fixed-size secret that is zeroed on destruction and on move-from. It has no formatter on
// purpose: a secret never reaches a log.
template <std::size_t N> class SecretBytes {
public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constant_time_equal(a.view(), b.view());
  }

private:
  void wipe() { secure_zero(bytes_); }
  std::array<std::uint8_t, N> bytes_;
};

} // namespace quorvel::crypto
