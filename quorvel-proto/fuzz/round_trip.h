#pragma once
// The property every message fuzz target checks: what decodes re-encodes, and the new bytes
// decode to an equal value and encode to themselves again.

#include "quorvel/proto/codec.h"

#include "quorvel/base/bytes.h"

#include <cstdlib>

namespace quorvel::proto::fuzz {

template <class T> void check_round_trip(base::ByteView data) {
  auto first = decode<T>(data);
  if (!first) {
    return;
  }
  auto bytes = encode(*first);
  if (!bytes) {
    std::abort();
  }
  auto second = decode<T>(*bytes);
  if (!second || !(*second == *first)) {
    std::abort();
  }
  auto again = encode(*second);
  if (!again || *again != *bytes) {
    std::abort();
  }
}

} // namespace quorvel::proto::fuzz
