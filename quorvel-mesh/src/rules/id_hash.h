#pragma once
// Hashing of ids and digests for the hash sets of one check. They are uniform already, so
// their first eight bytes do.

#include "quorvel/proto/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::mesh::detail {

struct IdHash {
  template <std::size_t N> std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const {
    static_assert(N >= sizeof(std::size_t));
    std::size_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
  }
  std::size_t operator()(const proto::EndpointId& id) const { return (*this)(id.bytes()); }
};

} // namespace quorvel::mesh::detail
