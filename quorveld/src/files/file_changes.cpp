#include "quorvel/agent/files/file_changes.h"

#include "quorvel/agent/files/file_paths.h"
#include "quorvel/agent/files/place_error.h"
#include "quorvel/agent/printing/printed_texts.h"

#include <utility>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Result;
using proto::AgentErrorCode;

Result<PlaceTarget> place_text(std::string_view text, const std::optional<fs::path>& home,
                               const ProtectedFolders& protected_folders) {
  auto resolved = resolve_path_text(text, home);
  if (!resolved) {
    return resolved.error();
  }
  return resolve_destination_path(resolved->string(), protected_folders);
}

Result<PlaceTarget> place_existing_file(std::string_view text, const std::optional<fs::path>& home,
                                        const ProtectedFolders& protected_folders) {
  auto resolved = resolve_path_text(text, home);
  if (!resolved) {
    return resolved.error();
  }
  auto canonical = require_local_drive_path(*resolved);
  if (!canonical) {
    if (canonical.error().has_reason()) {
      return canonical.error();
    }
    return saving_error(*resolved, canonical.error());
  }
  return resolve_destination_path(canonical->string(), protected_folders);
}

std::string path_text(const PlaceTarget& target) {
  return replace_invalid_utf8(target.path().string());
}

Result<void> delete_entry(const PlaceTarget& target, const ProtectedFolders& protected_folders,
                          const KeepGoing& still_allowed) {
  const fs::path path = target.path();
  auto entry = target.handle.entry_info(target.name);
  if (!entry) {
    return wrapped_place_error(WORD_DELETING, path, entry.error());
  }
  if (entry->type != sys::EntryType::Folder) {
    // A link goes itself; what it leads to stays.
    if (auto removed = remove_place_path(target); !removed) {
      return wrapped_place_error(WORD_DELETING, path, removed.error());
    }
    return base::ok();
  }
  auto checked = check_tree_before_delete(target, protected_folders, still_allowed);
  if (!checked) {
    return checked.error();
  }
  return delete_folder_tree(target, *checked, protected_folders, still_allowed);
}

} // namespace

Result<PreparedChange> prepare_change(const proto::ChangeRequest& change,
                                      const std::optional<fs::path>& home,
                                      const ProtectedFolders& protected_folders) {
  using Change = proto::ChangeRequest;
  if (const auto* folder = std::get_if<Change::NewFolder>(&change.value)) {
    auto target = place_text(folder->path, home, protected_folders);
    if (!target) {
      return target.error();
    }
    return PreparedChange{PreparedChange::MakeFolder{std::move(*target)}};
  }
  if (const auto* move = std::get_if<Change::Move>(&change.value)) {
    auto source = place_text(move->path, home, protected_folders);
    if (!source) {
      return source.error();
    }
    auto destination = place_text(move->to, home, protected_folders);
    if (!destination) {
      return destination.error();
    }
    return PreparedChange{PreparedChange::Move{std::move(*source), std::move(*destination)}};
  }
  if (const auto* deletion = std::get_if<Change::Delete>(&change.value)) {
    auto target = place_text(deletion->path, home, protected_folders);
    if (!target) {
      return target.error();
    }
    return PreparedChange{PreparedChange::Delete{std::move(*target)}};
  }
  const auto& save = std::get<Change::Save>(change.value);
  if (save.content.size() > MAX_SAVE_BYTES) {
    return place_error(AgentErrorCode::InvalidRequest, std::string(SAVE_TOO_LARGE));
  }
  auto target = save.digest ? place_existing_file(save.path, home, protected_folders)
                            : place_text(save.path, home, protected_folders);
  if (!target) {
    return target.error();
  }
  return PreparedChange{PreparedChange::Save{std::move(*target), {save.content, save.digest}}};
}

Result<std::string> execute_change(PreparedChange change, const ProtectedFolders& protected_folders,
                                   const KeepGoing& still_allowed) {
  if (auto* folder = std::get_if<PreparedChange::MakeFolder>(&change.value)) {
    if (auto made = make_destination_folder(folder->target); !made) {
      return made.error();
    }
    return path_text(folder->target);
  }
  if (auto* move = std::get_if<PreparedChange::Move>(&change.value)) {
    if (auto moved = move_placed_file(move->source, move->destination, protected_folders); !moved) {
      return moved.error();
    }
    return path_text(move->destination);
  }
  if (auto* deletion = std::get_if<PreparedChange::Delete>(&change.value)) {
    if (auto deleted = delete_entry(deletion->target, protected_folders, still_allowed); !deleted) {
      return deleted.error();
    }
    return path_text(deletion->target);
  }
  auto& save = std::get<PreparedChange::Save>(change.value);
  if (auto saved = save_file_text(save.target, save.request, protected_folders); !saved) {
    return saved.error();
  }
  return path_text(save.target);
}

} // namespace quorvel::agent
