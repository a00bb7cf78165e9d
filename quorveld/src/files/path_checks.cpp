#include "quorvel/agent/files/path_checks.h"

#include "quorvel/agent/files/place_error.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/sys/state_folder.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using proto::AgentErrorCode;

std::vector<std::string_view> names_of(const std::array<std::string_view, 3>& location) {
  std::vector<std::string_view> names;
  for (std::string_view name : location) {
    if (!name.empty()) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> lowered_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("/\\", at);
    pieces.push_back(proto::to_lower_text(text.substr(at, end - at)));
    if (end == std::string_view::npos) {
      return pieces;
    }
    at = end + 1;
  }
}

// Step 2 of the search: whether `folder` holds the rest of a location whose first names the
// path's last components already are.
bool holds_location_rest(const fs::path& folder, const std::vector<std::string>& components) {
  for (const auto& location : STATE_LOCATIONS) {
    const std::vector<std::string_view> names = names_of(location);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > components.size()) {
        break;
      }
      bool ends_with = true;
      for (std::size_t k = 0; k < i && ends_with; ++k) {
        ends_with = components[components.size() - i + k] == proto::to_lower_text(names[k]);
      }
      if (!ends_with) {
        continue;
      }
      fs::path rest = folder;
      for (std::size_t k = i; k < names.size(); ++k) {
        rest /= std::string(names[k]);
      }
      std::error_code code;
      if (fs::exists(fs::symlink_status(rest, code))) {
        return true;
      }
    }
  }
  return false;
}

} // namespace

ProtectedFolders make_protected_folders(const fs::path& state_folder) {
  ProtectedFolders folders{state_folder};
  if (auto data = sys::user_data_folder()) {
    folders.push_back(*data / "Quorvel");
  }
  return folders;
}

base::Result<void> check_path_text(std::string_view path) {
  auto refuse = [&](std::string_view reason) -> base::Result<void> {
    return place_error(AgentErrorCode::InvalidRequest, fmt::format("{}: {}", path, reason));
  };
  if (path.find('\0') != std::string_view::npos) {
    return refuse(PATH_HAS_NUL);
  }
  if (!path.starts_with('/')) {
    return refuse(PATH_NOT_ABSOLUTE);
  }
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end - at > MAX_NAME_BYTES) {
      return refuse(PATH_NAME_TOO_LONG);
    }
    at = end + 1;
  }
  return base::ok();
}

base::Result<fs::path> require_local_drive_path(const fs::path& path) {
  std::error_code code;
  fs::path canonical = fs::canonical(path, code);
  if (code) {
    return base::error_from_code(code);
  }
  auto local = sys::is_on_local_disk(canonical);
  if (!local) {
    return local.error();
  }
  if (!*local) {
    return base::Error(std::string(PATH_NOT_LOCAL), base::ErrorKind::PermissionDenied);
  }
  const fs::file_type type = fs::status(canonical, code).type();
  if (type == fs::file_type::block || type == fs::file_type::character ||
      type == fs::file_type::fifo || type == fs::file_type::socket) {
    return place_error(AgentErrorCode::InvalidRequest,
                       fmt::format("{}: {}", path.string(), PATH_IS_DEVICE));
  }
  return canonical;
}

bool path_starts_with_ignoring_case(const fs::path& a, const fs::path& b) {
  auto in_a = a.begin();
  for (const fs::path& component : b) {
    if (in_a == a.end()) {
      return false;
    }
    if (!base::ascii_equal_ignoring_case(in_a->string(), component.string())) {
      return false;
    }
    ++in_a;
  }
  return true;
}

bool names_a_state_location(std::string_view text) {
  const std::vector<std::string> pieces = lowered_pieces(text);
  for (const auto& location : STATE_LOCATIONS) {
    const std::vector<std::string_view> names = names_of(location);
    for (std::size_t start = 0; start + names.size() <= pieces.size(); ++start) {
      bool matches = true;
      for (std::size_t k = 0; k < names.size() && matches; ++k) {
        matches = pieces[start + k] == proto::to_lower_text(names[k]);
      }
      if (matches) {
        return true;
      }
    }
  }
  return false;
}

bool folder_holds_state_folder(const fs::path& folder, std::string_view path_text) {
  std::vector<std::string> components;
  for (const fs::path& component : fs::path(path_text)) {
    components.push_back(proto::to_lower_text(component.string()));
  }
  if (holds_location_rest(folder, components)) {
    return true;
  }
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) {
    return false;
  }
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_directory(code) && !entry.is_symlink(code) &&
        holds_location_rest(entry.path(), {})) {
      return true;
    }
  }
  return false;
}

bool names_differ_only_in_case(std::string_view a, std::string_view b) {
  return a != b && proto::to_lower_text(a) == proto::to_lower_text(b);
}

base::Result<void> refuse_state_location_text(const fs::path& path) {
  if (names_a_state_location(path.string())) {
    return place_refusal(path);
  }
  return base::ok();
}

base::Result<void> refuse_agent_state_path(const fs::path& path,
                                           const ProtectedFolders& protected_folders) {
  if (auto named = refuse_state_location_text(path); !named) {
    return named;
  }
  for (const fs::path& folder : protected_folders) {
    std::error_code code;
    const fs::path canonical = fs::canonical(folder, code);
    if (!code && path_starts_with_ignoring_case(path, canonical)) {
      return place_refusal(path);
    }
  }
  // Any program's state folder, wherever it lies, holds its key.
  std::error_code code;
  const fs::path key = path / mesh::DEVICE_KEY_FILE;
  if (fs::is_regular_file(fs::status(key, code)) &&
      fs::file_size(key, code) == mesh::DEVICE_KEY_BYTES && !code) {
    return place_refusal(path);
  }
  return base::ok();
}

ProtectedIdentities look_up_protected_folders(const ProtectedFolders& protected_folders) {
  ProtectedIdentities found;
  for (const fs::path& folder : protected_folders) {
    std::error_code code;
    fs::path canonical = fs::canonical(folder, code);
    if (code) {
      continue;
    }
    if (auto handle = sys::FolderHandle::open(canonical)) {
      if (auto info = handle->info()) {
        found.identities.push_back(info->identity);
      }
    }
    found.canonical.push_back(std::move(canonical));
  }
  return found;
}

base::Result<void> refuse_protected_folder(const sys::FolderHandle& folder, const fs::path& path,
                                           const ProtectedIdentities& protected_folders) {
  if (auto named = refuse_state_location_text(path); !named) {
    return named;
  }
  auto info = folder.info();
  if (!info) {
    return wrapped_place_error(WORD_CHECKING, path, info.error());
  }
  if (std::ranges::find(protected_folders.identities, info->identity) !=
      protected_folders.identities.end()) {
    return place_refusal(path);
  }
  if (auto now = folder.current_path()) {
    for (const fs::path& canonical : protected_folders.canonical) {
      if (path_starts_with_ignoring_case(*now, canonical)) {
        return place_refusal(path);
      }
    }
  }
  if (auto key = folder.entry_info(mesh::DEVICE_KEY_FILE);
      key && key->type == sys::EntryType::File && key->size == mesh::DEVICE_KEY_BYTES) {
    return place_refusal(path);
  }
  return base::ok();
}

namespace {

bool visit_handle(const sys::FolderHandle& folder, const sys::FileIdentity& identity, int depth) {
  auto names = folder.list();
  if (!names) {
    return false;
  }
  for (const std::string& name : *names) {
    auto entry = folder.entry_info(name);
    if (!entry) {
      continue;
    }
    if (entry->type == sys::EntryType::Folder) {
      if (depth > 0) {
        if (auto inner = folder.open_folder(name);
            inner && visit_handle(*inner, identity, depth - 1)) {
          return true;
        }
      }
    } else if (entry->type == sys::EntryType::File && entry->identity == identity) {
      return true;
    }
  }
  return false;
}

} // namespace

bool visit_folder_tree(const fs::path& folder, const sys::FileIdentity& identity, int depth) {
  auto handle = sys::FolderHandle::open(folder);
  return handle && visit_handle(*handle, identity, depth);
}

} // namespace quorvel::agent
