#pragma once
// What a device says about itself (host name, operating system, architecture, version), as
// the store keeps it: without control characters, each text at most 256 bytes.

#include "quorvel/proto/device.h"

#include <cstddef>

namespace quorvel::control {

inline constexpr std::size_t MAX_DEVICE_DESCRIPTION_BYTES = 256;

// Removes every control character (U+0000 to U+001F, U+007F to U+009F) from each of the four
// texts and cuts each to at most `MAX_DEVICE_DESCRIPTION_BYTES` bytes, never inside a
// character. The texts are UTF-8.
proto::DeviceInfo truncate_device_description(proto::DeviceInfo info);

} // namespace quorvel::control
