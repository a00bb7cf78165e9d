#pragma once
// A settings file of the app's state folder, written whole after each change. A file there that
// does not read is kept under another name before the first write replaces it, so that nothing
// it still holds is lost without a trace.

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::desktop {

// Replaces `folder`/`name` with `text`, making the folder when it is missing. A file there that
// `reads` refuses is first renamed to `folder`/`damaged_name`. A failure leaves the previous
// file in place.
base::Result<void>
replace_settings_file(const std::filesystem::path& folder, std::string_view name,
                      std::string_view damaged_name, std::string_view text,
                      const std::function<bool(const std::filesystem::path&)>& reads);

} // namespace quorvel::desktop
