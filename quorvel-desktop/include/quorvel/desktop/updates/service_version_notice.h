#pragma once
// The notice of the private network section while the network service on this computer runs
// another version than this app (mostly an older one): the two versions, and "Update it", which
// the section answers by setting the service up again from this app's version.

#include <string_view>

namespace quorvel::desktop {

// "{}" are the service's version and this app's.
inline constexpr std::string_view SERVICE_IS_OLDER =
    "The service is still version {}, and this is {}.";
inline constexpr std::string_view UPDATE_IT = "Update it";

// True in the frame "Update it" was clicked.
bool show_service_version_notice(std::string_view service_version, std::string_view app_version);

} // namespace quorvel::desktop
