#pragma once
// Keeping the machine awake: a `systemd-inhibit` child that blocks sleep and idle while it
// runs, started and held by a thread of its own ("keep-awake"). The child is tied to that
// thread by the parent-death signal, so it ends with the thread and with the process, even
// one killed outright; the hold ends when it is dropped.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view KEEP_AWAKE_UNAVAILABLE =
    "keep-awake is not available on this system";
inline constexpr std::string_view KEEP_AWAKE_REFUSED = "the system refused";
inline constexpr std::string_view KEEP_AWAKE_THREAD_NAME = "keep-awake";

// The inhibitor's words to the login manager: who asks, why, what it blocks and how.
std::vector<std::string> keep_awake_inhibitor_arguments();

class KeepAwakeHold {
public:
  explicit KeepAwakeHold(FileDescriptor stop) : stop_(std::move(stop)) {}

private:
  // The holding thread's stop: closing it makes the thread end the inhibitor and itself.
  FileDescriptor stop_;
};

// Asks the system to keep the machine awake. Fails with KEEP_AWAKE_UNAVAILABLE (kind
// Unsupported) without systemd-inhibit, and with KEEP_AWAKE_REFUSED and the inhibitor's own
// words when it ends at once (no login manager, no right). Blocks for up to half a second.
base::Result<std::unique_ptr<KeepAwakeHold>> begin_keep_awake();

} // namespace quorvel::sys
