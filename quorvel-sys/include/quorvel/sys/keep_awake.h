#pragma once
// Keeping the machine awake: a `systemd-inhibit` child that blocks sleep and idle while it
// runs. The hold ends when it is dropped.

#include "quorvel/sys/child_process.h"

#include "quorvel/base/error.h"

#include <memory>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view KEEP_AWAKE_UNAVAILABLE =
    "keep-awake is not available on this system";

class KeepAwakeHold {
public:
  explicit KeepAwakeHold(ChildProcess inhibitor) : inhibitor_(std::move(inhibitor)) {}

private:
  // Killed and reaped when the hold goes.
  ChildProcess inhibitor_;
};

// Asks the system to keep the machine awake. Fails with KEEP_AWAKE_UNAVAILABLE (kind
// Unsupported) without systemd-inhibit, and with "the system refused" and the inhibitor's own
// words when it ends at once (no login manager, no right). Blocks for up to half a second.
base::Result<std::unique_ptr<KeepAwakeHold>> begin_keep_awake();

} // namespace quorvel::sys
