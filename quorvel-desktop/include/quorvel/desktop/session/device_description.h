#pragma once
// How the app describes this device to its control plane: made anew for every connection, so
// a new name reaches the control plane at the next one.

#include "quorvel/proto/device.h"

#include <cstdint>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view APP_OS = "linux";
inline constexpr std::string_view APP_ARCH = "x86_64";
inline constexpr std::string_view APP_VERSION = "0.5.0-beta (build 314)";
// The version without its build, as problem reports give it beside the build.
inline constexpr std::string_view APP_RELEASE = "0.5.0-beta";
// The build number in APP_VERSION, which update offers are compared with.
inline constexpr std::uint64_t APP_BUILD = 314;

// The device's name as the mesh's name rule gives it (the environment's name exactly as set
// when it holds more than white space, else the computer's), with this build's system,
// architecture and version.
proto::DeviceInfo device_name_and_version();

} // namespace quorvel::desktop
