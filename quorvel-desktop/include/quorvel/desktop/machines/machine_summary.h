#pragma once
// The block at the top of a machine's card and details that names the machine and tells its
// system, its version and whether it is the computer the app runs on. Window thread only.

#include "quorvel/proto/device.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view THE_NAME = "the name";
inline constexpr std::string_view THIS_IS_YOUR_DEVICE = "This is the device you are using.";

// The lines under the title, in order: the one device's description (only for a machine of one
// device), "{system} {arch}", "Quorvel {version}", "Tags: a, b" (one device with tags only).
std::vector<std::string> machine_summary_lines(std::span<const proto::Device> devices,
                                               const proto::Device& shown, std::uint64_t now_ms);

// The name in semibold with its copy button, the lines above in grey, 3 apart, and the note
// that this is the computer in use when `is_here`.
void draw_machine_summary(std::string_view name, std::span<const proto::Device> devices,
                          const proto::Device& shown, bool is_here, std::uint64_t now_ms);

} // namespace quorvel::desktop
