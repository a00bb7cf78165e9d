#pragma once
// Reading the fields of DNS messages from outside, every offset checked by the caller or here.

#include "quorvel/sys/dns_message.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::network::detail {

using sys::DNS_HEADER_LEN;

using base::read_u16;
using base::read_u32;

// The offset just past a name, or nothing when it is malformed; a compression pointer ends it.
inline std::optional<std::size_t> skip_name(base::ByteView message, std::size_t at) {
  return sys::skip_dns_name(message, at);
}

} // namespace quorvel::network::detail
