#pragma once
// Whether a connection's half is worth reporting again, and what of a relay's address a half
// may carry.

#include "quorvel/proto/connection_half.h"

#include <string>
#include <string_view>

namespace quorvel::mesh {

// Whether `now` differs enough from `last`, the half reported before: the round trip moved by
// at least 10 ms and beyond a factor of two (or appeared, or went), either byte counter grew
// by 512 or more, or the way, the direct path, either leaves-by or the state changed. The
// connection id, the other end and the packet counters are not compared.
bool half_changed_enough(const proto::Half& last, const proto::Half& now);

// `text` without its query, fragment and, for a URL, the user part of its authority (an
// access key may stand in each): scheme, host, port and path stay. A text without "://" only
// loses what follows its first "?" or "#".
std::string strip_relay_url(std::string_view text);

} // namespace quorvel::mesh
