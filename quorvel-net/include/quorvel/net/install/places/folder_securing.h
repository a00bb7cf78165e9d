#pragma once
// The state folders of the services, made reachable by their own account only. Each lies
// directly under the system's `/var/lib`, so only the folder itself is guarded.

#include "quorvel/sys/folder_guard.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view NEEDS_ROOT_SUFFIX = " (the machine-wide agent needs root)";
inline constexpr std::string_view NEEDS_ADMINISTRATOR = "this needs administrator rights";

// Guards `folder` in `mode`, owned by `owner` (none: this process's account). Each folder
// moved aside goes to `warn` as one line. A failure is the guard's text followed by
// NEEDS_ROOT_SUFFIX.
base::Result<void> secure_state_folder(const std::filesystem::path& folder,
                                       sys::FolderGuardMode mode,
                                       const std::function<void(std::string_view)>& warn,
                                       std::optional<std::uint32_t> owner = {});

} // namespace quorvel::net
