#pragma once

#include "quorvel/proto/port_ranges.h"

namespace quorvel::agent::detail {

inline constexpr proto::PortRange ALL_PORTS{1, 65535};

} // namespace quorvel::agent::detail
