#pragma once
// The endpoint id in the records: crypto's one type, carried as its 32 raw bytes, no length.

#include "quorvel/proto/codec.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstring>

namespace quorvel::proto {

using crypto::EndpointId;

template <> struct Codec<EndpointId> {
  static constexpr std::size_t MIN_WIRE_SIZE = EndpointId::SIZE;

  static base::Result<void> encode(Writer& writer, const EndpointId& id) {
    writer.put_raw(id.view());
    return {};
  }

  static base::Result<void> decode(Reader& reader, EndpointId& out) {
    auto raw = reader.take_raw(EndpointId::SIZE, "an endpoint id");
    if (!raw) {
      return std::move(raw.error());
    }
    EndpointId::Array bytes{};
    std::memcpy(bytes.data(), raw->data(), bytes.size());
    out = EndpointId(bytes);
    return {};
  }
};

} // namespace quorvel::proto
