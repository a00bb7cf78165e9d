#include "quorvel/desktop/files/browser/folder_actions.h"

#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/mesh/agent_client/files/file_requests.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <system_error>

namespace quorvel::desktop::files {

namespace {

namespace asio = boost::asio;

Listing listing_of(proto::DirListing listed, std::optional<std::string> select_name) {
  Listing listing;
  listing.path = normalize_remote_path(listed.path);
  listing.entries.reserve(listed.entries.size());
  for (proto::DirEntry& entry : listed.entries) {
    std::string lower_name = base::lower_case(entry.name);
    listing.entries.push_back(ListedEntry{entry.modified_ms, std::move(entry.name),
                                          std::move(lower_name), entry.size, entry.kind});
  }
  listing.select_name = std::move(select_name);
  listing.truncated = listed.truncated;
  return listing;
}

// A refusal with one of these codes may mean that the path names a file, not a folder.
bool may_name_a_file(const base::Error& error) {
  const auto* body = error.reason<proto::ErrorBody>();
  if (body == nullptr) {
    return false;
  }
  switch (body->code) {
  case proto::AgentErrorCode::InvalidRequest:
  case proto::AgentErrorCode::NotFound:
  case proto::AgentErrorCode::Io:
    return true;
  case proto::AgentErrorCode::UnsupportedVersion:
  case proto::AgentErrorCode::SpawnFailed:
  case proto::AgentErrorCode::Internal:
  case proto::AgentErrorCode::AlreadyExists:
  case proto::AgentErrorCode::PermissionDenied:
  case proto::AgentErrorCode::Busy:
  case proto::AgentErrorCode::IntegrityFailed:
  case proto::AgentErrorCode::Forbidden:
  case proto::AgentErrorCode::AdminPassword:
  case proto::AgentErrorCode::AdminUnavailable:
  case proto::AgentErrorCode::Unavailable:
  case proto::AgentErrorCode::Changed:
    return false;
  }
  return false;
}

// The facts of one local path, following links.
LocalFileSet read_local_paths(const std::vector<std::filesystem::path>& paths) {
  LocalFileSet set;
  for (const std::filesystem::path& path : paths) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!error && std::filesystem::is_directory(status)) {
      const std::filesystem::path name = path.filename();
      set.folders.push_back(name.empty() ? path.string() : name.string());
      continue;
    }
    std::uintmax_t size = 0;
    if (!error) {
      size = std::filesystem::file_size(path, error);
    }
    if (error) {
      set.errors.push_back(
          fmt::format(fmt::runtime(COULD_NOT_READ_FORMAT), path.string(), error.message()));
      continue;
    }
    set.files.push_back(LocalFileSet::File{path, size});
  }
  return set;
}

} // namespace

mesh::AgentTarget FileAgentAccess::target(const crypto::EndpointId& machine) const {
  return mesh::AgentTarget{FILES_CONNECT_LIMIT, node->get(), *key, machine};
}

asio::awaitable<base::Result<ListingOutcome>>
list_folder_action(FileAgentAccess access, MachineTarget target, std::string path,
                   std::optional<std::string> select_name) {
  base::Result<proto::DirListing> first = co_await mesh::list_agent_directory(
      access.target(target.endpoint_id), path, target.admin_password);
  if (first) {
    co_return listing_of(std::move(*first), std::move(select_name));
  }
  if (may_name_a_file(first.error())) {
    // A failure of the facts request only means the first failure stands.
    base::Result<proto::FileStat> facts = co_await mesh::stat_agent_path(
        access.target(target.endpoint_id), path, target.admin_password);
    if (facts && facts->kind != proto::FileKind::Dir) {
      std::optional<std::string> parent = parent_remote_path(facts->path);
      if (parent) {
        base::Result<proto::DirListing> folder = co_await mesh::list_agent_directory(
            access.target(target.endpoint_id), *parent, target.admin_password);
        if (!folder) {
          co_return explain_file_error(folder.error(), FileOperation::Browse, target.name, path);
        }
        co_return listing_of(std::move(*folder), remote_file_name(facts->path));
      }
    }
  }
  co_return explain_file_error(first.error(), FileOperation::Browse, target.name, path);
}

asio::awaitable<base::Result<LinkOutcome>>
follow_link_action(FileAgentAccess access, MachineTarget target, std::string path) {
  base::Result<proto::FileStat> facts = co_await mesh::stat_agent_path(
      access.target(target.endpoint_id), path, target.admin_password);
  if (!facts) {
    FileErrorText text = explain_file_error(facts.error(), FileOperation::Read, target.name, path);
    if (text.kind == FileErrorKind::Gone) {
      text.title = std::string(BROKEN_LINK_TITLE);
    }
    co_return text;
  }
  co_return LinkTarget{std::move(facts->path), target.endpoint_id, facts->size,
                       facts->kind == proto::FileKind::Dir};
}

asio::awaitable<base::Result<LocalFileSet>>
read_local_files_action(asio::any_io_executor blocking, std::vector<std::filesystem::path> paths) {
  auto read = [paths = std::move(paths)] {
    return read_local_paths(paths);
  };
  co_return co_await base::run_blocking(blocking, std::move(read));
}

} // namespace quorvel::desktop::files
