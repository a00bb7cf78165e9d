/*
 * Has a state folder guarded by sys::guard_folders, passes the lines it returns to the caller's
 * warn, and on failure keeps the error's kind but extends its text.
 */
#include "quorvel/net/install/places/folder_securing.h"

namespace quorvel::net {

base::Result<void> secure_state_folder(const std::filesystem::path& folder,
                                       sys::FolderGuardMode mode,
                                       const std::function<void(std::string_view)>& warn,
                                       std::optional<std::uint32_t> owner) {
  auto guarded = sys::guard_folders({folder}, mode, owner);
  if (!guarded) {
    // The chain of contexts is flattened first so that the suffix lands at its very end.
    std::string text = guarded.error().chain_text();
    text += NEEDS_ROOT_SUFFIX;
    return base::Error(std::move(text), guarded.error().kind());
  }
  for (const std::string& line : *guarded) {
    warn(line);
  }
  return {};
}

} // namespace quorvel::net
