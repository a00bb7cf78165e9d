#pragma once
// The one line that describes a join key in the lists of keys:
// "<id> · made <age> by <maker> · used <n> time(s) · <never ends | ends <when>>".

#include "quorvel/proto/control_reply.h"

#include <cstdint>
#include <string>

namespace quorvel::desktop {

// The line at `now_ms` (milliseconds since the Unix epoch).
std::string describe_join_key(const proto::JoinKeyInfo& key, std::int64_t now_ms);

} // namespace quorvel::desktop
