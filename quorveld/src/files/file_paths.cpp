#include "quorvel/agent/files/file_paths.h"

#include "quorvel/agent/files/place_error.h"

#include "quorvel/sys/folder_handle.h"

#include <fmt/format.h>

#include <string>
#include <variant>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;

base::Result<void> resolve_in_place(std::string& text, const std::optional<fs::path>& home) {
  auto resolved = resolve_path_text(text, home);
  if (!resolved) {
    return resolved.error();
  }
  text = resolved->string();
  return base::ok();
}

} // namespace

base::Result<fs::path> resolve_path_text(std::string_view text,
                                         const std::optional<fs::path>& home) {
  if (text.size() > MAX_PATH_TEXT_BYTES || text.find('\0') != std::string_view::npos) {
    return place_error(AgentErrorCode::InvalidRequest, std::string(PATH_TOO_LONG_OR_NUL));
  }
  fs::path resolved;
  if (text.starts_with('/')) {
    resolved = fs::path(text);
  } else {
    if (!home) {
      return place_error(AgentErrorCode::Internal, std::string(NO_HOME_FOLDER));
    }
    std::string_view rest = text;
    if (rest == "~") {
      rest = {};
    } else if (rest.starts_with("~/") || rest.starts_with("~\\")) {
      rest.remove_prefix(2);
    }
    resolved = rest.empty() ? *home : *home / fs::path(rest);
  }
  if (auto checked = check_path_text(resolved.string()); !checked) {
    return checked.error();
  }
  return resolved;
}

base::Result<fs::path> check_serving_path(const fs::path& path,
                                          const ProtectedFolders& protected_folders) {
  auto canonical = require_local_drive_path(path);
  if (!canonical) {
    if (canonical.error().has_reason()) {
      return canonical.error();
    }
    return wrapped_place_error(WORD_OPENING, path, canonical.error());
  }
  // A folder is judged by itself, anything else by the folder that holds it.
  auto info = sys::entry_info_following(*canonical);
  const bool is_folder = info && info->type == sys::EntryType::Folder;
  const fs::path folder =
      is_folder || !canonical->has_parent_path() ? *canonical : canonical->parent_path();
  if (auto refused = refuse_agent_state_path(folder, protected_folders); !refused) {
    return refused.error();
  }
  return canonical;
}

base::Result<void> resolve_request_paths(proto::AdminFileRequest& request,
                                         const std::optional<fs::path>& home) {
  return std::visit(
      [&](auto& inner) -> base::Result<void> {
        using Inner = std::decay_t<decltype(inner)>;
        if constexpr (std::is_same_v<Inner, proto::ChangeRequest>) {
          return std::visit(
              [&](auto& change) -> base::Result<void> {
                using Change = std::decay_t<decltype(change)>;
                if (auto resolved = resolve_in_place(change.path, home); !resolved) {
                  return resolved;
                }
                if constexpr (std::is_same_v<Change, proto::ChangeRequest::Move>) {
                  return resolve_in_place(change.to, home);
                }
                return base::ok();
              },
              inner.value);
        } else {
          return resolve_in_place(inner.path, home);
        }
      },
      request.value);
}

} // namespace quorvel::agent
