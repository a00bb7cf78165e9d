/*
 * Carries out saves, moves, folder creation and deletes on a PlaceTarget: a folder's path, an open
 * handle on that folder and a name in it. resolve_destination_path and open_place_target make the
 * targets, and the operations then act by name through the handle, so a path that is redirected
 * later does not redirect them. Deleting a folder takes two calls: check_tree_before_delete walks
 * the tree and returns the folder's identity, which delete_folder_tree needs before it removes
 * anything. Failures come back in a Result, while side steps such as handing over ownership drop
 * theirs.
 */
#include "quorvel/agent/files/place_files.h"

#include "quorvel/agent/files/place_error.h"

#include "quorvel/sys/same_folder.h"

#include "quorvel/crypto/blake3.h"

#include <fmt/format.h>

#include <functional>
#include <random>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using proto::AgentErrorCode;

Error already_exists(const fs::path& path) {
  return place_error(AgentErrorCode::AlreadyExists,
                     fmt::format(PLACE_ALREADY_EXISTS, path.string()));
}

Error not_regular(const fs::path& path) {
  return place_error(AgentErrorCode::InvalidRequest, fmt::format(PLACE_NOT_REGULAR, path.string()));
}

Error stopped(const fs::path& folder) {
  return place_error(AgentErrorCode::Forbidden, fmt::format(PLACE_STOPPED, folder.string()));
}

// The suffix has eight hex digits, padded with zeros: "notes.txt" with the value 0x1a2b gives
// ".notes.txt.saving-00001a2b".
std::string temporary_name(std::string_view name) {
  std::random_device random;
  return fmt::format(".{}.saving-{:08x}", name, static_cast<std::uint32_t>(random()));
}

// Writes `content` to a new file `name` of `folder` with the owner and rights of `like`, and
// flushes it. The file is removed again when any step fails.
Result<void> write_beside(const sys::FolderHandle& folder, const std::string& name,
                          base::ByteView content, const sys::EntryInfo& like) {
  // The file starts out open to its owner alone, and the owner and rights of `like` are set before
  // the first byte, so the content is never there under wider rights than the old file had.
  auto file = folder.create_file(name, 0600);
  if (!file) {
    return file.error();
  }
  Result<void> written = file->set_owner_and_mode(like.uid, like.gid, like.mode);
  if (written) {
    written = file->write_all(content);
  }
  if (written) {
    written = file->sync();
  }
  if (!written) {
    (void)folder.remove_file(name);
  }
  return written;
}

// The owner a root agent gives what it makes in `folder`; none when it keeps its own.
std::optional<sys::EntryInfo> owner_to_give(const sys::FolderHandle& folder,
                                            const Result<sys::EntryInfo>& made) {
  // A failed `made` ends here as well, so a caller that gets an owner back may read its own `made`
  // result without another test.
  if (!sys::makes_files_as_root() || !made) {
    return std::nullopt;
  }
  auto owner = folder.info();
  // Both ids must match for the change to be skipped: a file made as 0:0 in a folder of 1000:1000
  // gets that owner, one in a folder of 0:0 stays as it is.
  if (!owner || (owner->uid == made->uid && owner->gid == made->gid)) {
    return std::nullopt;
  }
  return *owner;
}

// Replaces a file only while it still holds what the caller read: the current content is hashed
// against `read_hash`, the new content goes to a temporary file in the same folder, and the two
// names are exchanged. `request.read_hash` must be set, which save_file_text sees to. A failure
// before the exchange leaves the old file under its name.
Result<void> replace_file(const PlaceTarget& target, const SaveRequest& request,
                          const ProtectedFolders& protected_folders,
                          const std::function<void()>& before_swap) {
  const fs::path path = target.path();
  auto file = check_source_file_for_transfer(target, protected_folders);
  if (!file) {
    return file.error();
  }
  auto old = file->read_up_to(MAX_SAVED_FILE_BYTES);
  if (!old) {
    return saving_error(path, old.error());
  }
  // A read that comes to the limit may have been cut off there, so its hash would not speak for
  // the whole file. It counts as changed without being hashed.
  if (old->size() >= MAX_SAVED_FILE_BYTES || crypto::blake3(*old) != *request.read_hash) {
    return place_error(AgentErrorCode::Changed, fmt::format(PLACE_CHANGED, path.string()));
  }
  // Read from the open file and not by name, so it describes the very file that was hashed. Its
  // identity is compared after the swap.
  auto info = file->info();
  if (!info) {
    return saving_error(path, info.error());
  }
  const std::string temporary = temporary_name(target.name);
  if (auto written = write_beside(target.handle, temporary, request.content, *info); !written) {
    return saving_error(path, written.error());
  }
  // The overload of save_file_text without this argument passes an empty function, and calling
  // that would throw.
  if (before_swap) {
    before_swap();
  }
  // The swap is one step, so the name always holds a whole file; what it swapped out must be
  // the file that was checked, else somebody put another one there meanwhile and it goes back.
  if (auto swapped = target.handle.exchange(temporary, target.name); !swapped) {
    (void)target.handle.remove_file(temporary);
    return saving_error(path, swapped.error());
  }
  // The temporary name now holds what `target.name` held at the moment of the exchange. A look
  // before the exchange would leave a gap in which another file could take the name.
  auto swapped_out = target.handle.entry_info(temporary);
  if (!swapped_out || swapped_out->identity != info->identity) {
    (void)target.handle.exchange(temporary, target.name);
    (void)target.handle.remove_file(temporary);
    return place_error(AgentErrorCode::Io,
                       fmt::format("{} {}: {}", WORD_SAVING, path.string(), PLACE_REPLACED));
  }
  (void)target.handle.remove_file(temporary);
  return base::ok();
}

// Writes straight to the final name, as there is no old content to keep whole. A taken name is
// detected by create_file itself, so no earlier look can go out of date.
Result<void> save_new_file(const PlaceTarget& target, const SaveRequest& request) {
  const fs::path path = target.path();
  if (auto refused = refuse_state_location_text(path); !refused) {
    return refused;
  }
  auto file = target.handle.create_file(target.name, 0644);
  if (!file) {
    if (file.error().is(base::ErrorKind::AlreadyExists)) {
      return already_exists(path);
    }
    return saving_error(path, file.error());
  }
  // Best effort: a file whose owner could not be changed is still written and kept.
  give_folder_owner(target.handle, *file);
  Result<void> written = file->write_all(request.content);
  if (written) {
    written = file->sync();
  }
  // A partly written file would keep the name, and the next try to save would then end in
  // AlreadyExists.
  if (!written) {
    (void)target.handle.remove_file(target.name);
    return saving_error(path, written.error());
  }
  return base::ok();
}

// Refuses a folder move that would take a protected folder along or put the folder into itself.
// move_placed_file calls it for folders only, before any look at the destination's entry.
Result<void> refuse_moving_state_folder(const PlaceTarget& source, const PlaceTarget& destination,
                                        const ProtectedFolders& protected_folders) {
  const fs::path s = source.path();
  if (auto refused = refuse_agent_state_path(s, protected_folders); !refused) {
    return refused;
  }
  for (const fs::path& folder : protected_folders) {
    std::error_code code;
    // Resolving links lets a protected folder that is named through one be compared by where it
    // really lies. One that cannot be resolved, say because it does not exist, is passed over.
    const fs::path canonical = fs::canonical(folder, code);
    // The protected path is the longer one here: with the source /srv/data, a protected
    // /srv/data/agent would move along with it.
    if (!code && path_starts_with_ignoring_case(canonical, s)) {
      return place_refusal(s);
    }
  }
  // The folder is tested under its present path and under the one it would have after the move.
  if (folder_holds_state_folder(s, s.string()) ||
      folder_holds_state_folder(s, destination.path().string())) {
    return place_refusal(s);
  }
  // Moving /a/b to /a/b/c/d has the destination folder /a/b/c, which starts with /a/b. Renaming
  // /a/b to /a/x has the folder /a and passes.
  if (path_starts_with_ignoring_case(destination.folder, s)) {
    return place_error(AgentErrorCode::InvalidRequest, fmt::format(PLACE_INTO_ITSELF, s.string()));
  }
  return base::ok();
}

// Walks the tree depth first and changes nothing, so that a protected folder, too deep a tree or
// an unreadable folder is found before the deleting pass starts. Inner folders are opened through
// their parent's handle, which stays open during the recursion, so the depth limit also bounds the
// handles held at once.
Result<void> check_tree(const sys::FolderHandle& folder, const fs::path& path, int depth,
                        const ProtectedIdentities& protected_folders, const KeepGoing& keep_going) {
  // The top folder has depth 0. Were the limit 3, top/a/b/c would pass and a folder inside c would
  // be refused.
  if (depth > MAX_DELETE_DEPTH) {
    return place_error(AgentErrorCode::Unavailable,
                       fmt::format(PLACE_TOO_DEEP_TO_DELETE, path.string()));
  }
  if (!keep_going()) {
    return stopped(path);
  }
  if (auto refused = refuse_protected_folder(folder, path, protected_folders); !refused) {
    return refused;
  }
  auto names = folder.list();
  if (!names) {
    return wrapped_place_error(WORD_CANNOT_LOOK_INTO, path, names.error());
  }
  for (const std::string& name : *names) {
    auto entry = folder.entry_info(name);
    if (!entry) {
      return wrapped_place_error(WORD_CANNOT_LOOK_INTO, path, entry.error());
    }
    if (entry->type != sys::EntryType::Folder) {
      continue;
    }
    auto inner = folder.open_folder(name);
    if (!inner) {
      return wrapped_place_error(WORD_CANNOT_LOOK_INTO, path / name, inner.error());
    }
    if (auto checked = check_tree(*inner, path / name, depth + 1, protected_folders, keep_going);
        !checked) {
      return checked;
    }
  }
  return base::ok();
}

// Deletes what `folder` holds; its parent then removes the folder itself. A protected folder
// found on the way stops it, whatever the first pass saw.
Result<void> delete_contents(const sys::FolderHandle& folder, const fs::path& path, int depth,
                             const ProtectedIdentities& protected_folders,
                             const KeepGoing& keep_going) {
  // Tested again because the tree may have grown deeper since check_tree passed it.
  if (depth > MAX_DELETE_DEPTH) {
    return place_error(AgentErrorCode::InvalidRequest, std::string(PLACE_NESTED_TOO_DEEPLY));
  }
  if (auto refused = refuse_protected_folder(folder, path, protected_folders); !refused) {
    return refused;
  }
  auto names = folder.list();
  if (!names) {
    return wrapped_place_error(WORD_DELETING, path, names.error());
  }
  for (const std::string& name : *names) {
    auto entry = folder.entry_info(name);
    if (!entry) {
      return wrapped_place_error(WORD_DELETING, path, entry.error());
    }
    // Asked before each entry, so a stop falls between two removals. What was removed until then
    // stays removed.
    if (!keep_going()) {
      return stopped(path);
    }
    if (entry->type == sys::EntryType::Folder) {
      auto inner = folder.open_folder(name);
      if (!inner) {
        return wrapped_place_error(WORD_DELETING, path / name, inner.error());
      }
      if (auto deleted =
              delete_contents(*inner, path / name, depth + 1, protected_folders, keep_going);
          !deleted) {
        return deleted;
      }
      // The contents go first and then the folder, by its name in the parent. A failure at any
      // depth returns through all the levels above and leaves the rest of the tree in place.
      if (auto removed = folder.remove_folder(name); !removed) {
        return wrapped_place_error(WORD_DELETING, path / name, removed.error());
      }
      continue;
    }
    if (auto removed = folder.remove_file(name); !removed) {
      return wrapped_place_error(WORD_DELETING, path / name, removed.error());
    }
  }
  return base::ok();
}

// The folder `target` names, opened through the placed folder's descriptor, while the placed
// folder is still the one at its path and the folder in it is still `expected` (when given):
// a pass that finds a link put into the path, or either folder moved away or swapped, stops
// with `word` and PLACE_REPLACED before it touches anything.
Result<sys::FolderHandle> reopen_placed_folder(const PlaceTarget& target,
                                               std::optional<sys::FileIdentity> expected,
                                               std::string_view word) {
  const fs::path path = target.path();
  const auto replaced = [&] {
    return place_error(AgentErrorCode::Io,
                       fmt::format("{} {}: {}", word, path.string(), PLACE_REPLACED));
  };
  // InvalidData stands for a link or a file where a folder was, as in open_folder_handle, and
  // NotFound for a name that is gone. Other errors keep their own text.
  const auto moved_or_swapped = [](const base::Error& error) {
    return error.is(base::ErrorKind::InvalidData) || error.is(base::ErrorKind::NotFound);
  };
  // An open descriptor stays with its folder even when that folder is renamed, so its identity is
  // the measure for whatever the path leads to now.
  auto placed = target.handle.info();
  if (!placed) {
    return wrapped_place_error(word, path, placed.error());
  }
  auto again = sys::FolderHandle::open(target.folder);
  if (!again) {
    return moved_or_swapped(again.error()) ? replaced()
                                           : wrapped_place_error(word, path, again.error());
  }
  auto there = again->info();
  if (!there) {
    return wrapped_place_error(word, path, there.error());
  }
  if (there->identity != placed->identity) {
    return replaced();
  }
  // `again` served only for the comparison. The work goes through the target's own handle, so a
  // path changed after the comparison has no effect on which folder is searched for the name.
  auto folder = target.handle.open_folder(target.name);
  if (!folder) {
    return moved_or_swapped(folder.error()) ? replaced()
                                            : wrapped_place_error(word, path, folder.error());
  }
  // The checking pass has no identity to compare yet and gives none; the deleting pass gives the
  // one the checking pass returned.
  if (expected) {
    auto info = folder->info();
    if (!info) {
      return wrapped_place_error(word, path, info.error());
    }
    if (info->identity != *expected) {
      return replaced();
    }
  }
  return folder;
}

} // namespace

void give_folder_owner(const sys::FolderHandle& folder, sys::OpenFile& made) {
  const auto info = made.info();
  // `info` is read only when an owner came back, which a failed `info` rules out. The mask keeps
  // the permission, setuid, setgid and sticky bits and drops any file type bits: 0100644 would
  // become 0644.
  if (auto owner = owner_to_give(folder, info)) {
    (void)made.set_owner_and_mode(owner->uid, owner->gid, info->mode & 07777);
  }
}

// Does the same for a folder, opened by name first. One that cannot be opened keeps its owner, and
// the rights are left alone.
void give_folder_owner(const sys::FolderHandle& folder, std::string_view made_folder) {
  auto made = folder.open_folder(made_folder);
  if (!made) {
    return;
  }
  if (auto owner = owner_to_give(folder, made->info())) {
    (void)made->set_owner(owner->uid, owner->gid);
  }
}

// Opens first and checks afterwards: the handle is asked where it is now, and that must be the
// folder the caller checked. A check made before the opening would say nothing about what was
// opened.
Result<sys::FolderHandle> open_folder_handle(const fs::path& folder) {
  auto handle = sys::FolderHandle::open(folder);
  if (!handle) {
    // A link or a file where the checked folder was.
    if (handle.error().is(base::ErrorKind::InvalidData)) {
      return Error(std::string(PLACE_FOLDER_REPLACED));
    }
    return handle.error();
  }
  auto now = handle->current_path();
  if (!now) {
    return now.error();
  }
  if (!sys::is_same_folder(*now, folder)) {
    return Error(std::string(PLACE_FOLDER_REPLACED));
  }
  auto local = require_local_drive_path(*now);
  if (!local) {
    return local.error();
  }
  return handle;
}

// Turns a path text into a target whose folder must exist, while the entry in it need not. Only
// the folder is resolved: for /srv/in/new.txt, /srv/in becomes canonical and new.txt is kept as
// given.
Result<PlaceTarget> resolve_destination_path(std::string_view text,
                                             const ProtectedFolders& protected_folders) {
  if (auto checked = check_path_text(text); !checked) {
    return checked.error();
  }
  const fs::path path(text);
  const fs::path name = path.filename();
  // A bare "notes.txt" has no parent path and is refused, not taken as relative to the working
  // directory.
  if (!path.has_parent_path()) {
    return place_error(AgentErrorCode::InvalidRequest,
                       fmt::format("{}: {}", text, PLACE_NO_FOLDER));
  }
  // A trailing slash leaves an empty name: "/srv/in/" splits into "/srv/in" and "".
  if (name.empty() || name == "." || name == "..") {
    return place_error(AgentErrorCode::InvalidRequest,
                       fmt::format("{}: {}", text, PLACE_NO_FILE_NAME));
  }
  const fs::path folder = path.parent_path();
  auto canonical = require_local_drive_path(folder);
  if (!canonical) {
    if (canonical.error().has_reason()) {
      return canonical.error();
    }
    return wrapped_place_error(WORD_DESTINATION_FOLDER, folder, canonical.error());
  }
  std::error_code code;
  // A status that fails gives a type other than directory, so that case gets the same answer.
  if (!fs::is_directory(fs::status(*canonical, code))) {
    return place_error(AgentErrorCode::InvalidRequest,
                       fmt::format("{}: {}", text, PLACE_NOT_IN_FOLDER));
  }
  return open_place_target(*canonical, name.string(), protected_folders);
}

// Does not check `name`, neither its form nor whether it exists; resolve_destination_path rules
// out empty and dot names before it calls this.
Result<PlaceTarget> open_place_target(const fs::path& folder, std::string_view name,
                                      const ProtectedFolders& protected_folders) {
  auto handle = open_folder_handle(folder);
  if (!handle) {
    // open_folder_handle marks this case by its message alone, so the two must keep using the same
    // constant for the error to get the code Io.
    if (handle.error().message() == PLACE_FOLDER_REPLACED) {
      return place_error(AgentErrorCode::Io, fmt::format("{} {}: {}", WORD_OPENING, folder.string(),
                                                         PLACE_FOLDER_REPLACED));
    }
    return wrapped_place_error(WORD_OPENING, folder, handle.error());
  }
  if (auto refused = refuse_agent_state_path(folder, protected_folders); !refused) {
    return refused.error();
  }
  return PlaceTarget{folder, std::string(name), std::move(*handle)};
}

// Opens a regular file for reading unless it is a further name of a file in a protected folder. A
// hard link has an ordinary path elsewhere, so only the file's identity can show this.
// replace_file goes through here too, which puts saves under the same rule.
Result<sys::OpenFile> check_source_file_for_transfer(const PlaceTarget& target,
                                                     const ProtectedFolders& protected_folders) {
  const fs::path path = target.path();
  auto entry = target.handle.entry_info(target.name);
  if (!entry) {
    return wrapped_place_error(WORD_OPENING, path, entry.error());
  }
  if (entry->type != sys::EntryType::File) {
    return not_regular(path);
  }
  auto file = target.handle.open_file_for_reading(target.name);
  if (!file) {
    // The entry may have changed since entry_info looked at it, and it then gets the same answer
    // as at the first look.
    if (file.error().is(base::ErrorKind::InvalidData)) {
      return not_regular(path);
    }
    return wrapped_place_error(WORD_OPENING, path, file.error());
  }
  auto info = file->info();
  if (!info) {
    return wrapped_place_error(WORD_CHECKING, path, info.error());
  }
  // A file with a single link has no second name to find, which spares the search. Otherwise the
  // protected trees are searched for its identity, down to HARD_LINK_SEARCH_DEPTH.
  if (info->links > 1) {
    for (const fs::path& folder : protected_folders) {
      // The search opens no link, so a protected folder named through one is resolved first.
      std::error_code code;
      const fs::path canonical = fs::canonical(folder, code);
      if (!code && visit_folder_tree(canonical, info->identity, HARD_LINK_SEARCH_DEPTH)) {
        return place_refusal(path);
      }
    }
  }
  return std::move(*file);
}

Result<void> save_file_text(const PlaceTarget& target, const SaveRequest& request,
                            const ProtectedFolders& protected_folders) {
  return save_file_text(target, request, protected_folders, {});
}

Result<void> save_file_text(const PlaceTarget& target, const SaveRequest& request,
                            const ProtectedFolders& protected_folders,
                            const std::function<void()>& before_swap) {
  // A hash means the caller has read the file and replaces that content. Without one the name must
  // be free, and `before_swap` is not run, as there is no swap.
  if (request.read_hash) {
    return replace_file(target, request, protected_folders, before_swap);
  }
  return save_new_file(target, request);
}

// Renames a file or folder without replacing a different entry. The branches leave their result in
// `renamed`, so that one place below turns the failures into errors.
Result<void> move_placed_file(const PlaceTarget& source, const PlaceTarget& destination,
                              const ProtectedFolders& protected_folders) {
  const fs::path s = source.path();
  const fs::path d = destination.path();
  auto entry = source.handle.entry_info(source.name);
  if (!entry) {
    return wrapped_place_error(WORD_MOVING, s, entry.error());
  }
  if (entry->type == sys::EntryType::Folder) {
    if (auto refused = refuse_moving_state_folder(source, destination, protected_folders);
        !refused) {
      return refused;
    }
  }
  if (sys::is_same_folder(s, d)) {
    return already_exists(d);
  }
  if (auto refused = refuse_state_location_text(d); !refused) {
    return refused;
  }
  auto there = destination.handle.entry_info(destination.name);
  // On a file system that ignores case the two names are one file; anywhere else the other
  // name is another file, which a rename never replaces.
  const bool case_only = sys::is_same_folder(source.folder, destination.folder) &&
                         names_differ_only_in_case(source.name, destination.name) && there &&
                         there->identity == entry->identity;
  Result<void> renamed = base::ok();
  // Renaming Notes.txt to notes.txt where case is ignored finds the source itself under the new
  // name. That is the one occupied name let through.
  if (there && !case_only) {
    return already_exists(d);
  }
  // A look that failed in another way does not tell whether the name is free, so no rename is
  // tried.
  if (!there && !there.error().is(base::ErrorKind::NotFound)) {
    renamed = there.error();
  } else if (case_only) {
    // A rename that refuses taken names could stumble over the file itself here. Both names are in
    // one folder, so one handle is enough.
    renamed = source.handle.rename_replacing(source.name, destination.name);
  } else {
    // The look at the destination may be out of date by now, so the rename itself must refuse a
    // name taken meanwhile.
    renamed = source.handle.rename_no_replace(source.name, destination.handle, destination.name);
  }
  if (renamed) {
    return base::ok();
  }
  if (renamed.error().is(base::ErrorKind::AlreadyExists)) {
    return already_exists(d);
  }
  // A rename cannot cross file systems, and no copy is tried in its place.
  if (sys::is_cross_device(renamed.error())) {
    return place_error(AgentErrorCode::Unavailable, fmt::format(PLACE_OTHER_DISK, d.string()));
  }
  return wrapped_place_error(WORD_MOVING, s, renamed.error());
}

// Makes a single level inside the target's open folder. A name already taken is an error, even
// when a folder holds it.
Result<void> make_destination_folder(const PlaceTarget& target) {
  const fs::path path = target.path();
  if (auto refused = refuse_state_location_text(path); !refused) {
    return refused;
  }
  auto made = target.handle.make_folder(target.name);
  if (!made) {
    if (made.error().is(base::ErrorKind::AlreadyExists)) {
      return already_exists(path);
    }
    return wrapped_place_error(WORD_MAKING_FOLDER, path, made.error());
  }
  give_folder_owner(target.handle, target.name);
  return base::ok();
}

// The first pass of a delete. The identity it returns is read from the handle whose tree it walks,
// so it stands for the folder that was checked, whatever the path leads to later.
Result<sys::FileIdentity> check_tree_before_delete(const PlaceTarget& target,
                                                   const ProtectedFolders& protected_folders,
                                                   const KeepGoing& keep_going) {
  auto folder = reopen_placed_folder(target, std::nullopt, WORD_CANNOT_LOOK_INTO);
  if (!folder) {
    return folder.error();
  }
  auto info = folder->info();
  if (!info) {
    return wrapped_place_error(WORD_CANNOT_LOOK_INTO, target.path(), info.error());
  }
  if (auto checked = check_tree(*folder, target.path(), 0,
                                look_up_protected_folders(protected_folders), keep_going);
      !checked) {
    return checked.error();
  }
  return info->identity;
}

// The second pass of a delete. `checked` must be what check_tree_before_delete returned; a
// different folder under the name is refused. The protected folders are looked up anew, and a
// failure midway leaves the tree partly deleted.
Result<void> delete_folder_tree(const PlaceTarget& target, const sys::FileIdentity& checked,
                                const ProtectedFolders& protected_folders,
                                const KeepGoing& keep_going) {
  const fs::path path = target.path();
  auto folder = reopen_placed_folder(target, checked, WORD_DELETING);
  if (!folder) {
    return folder.error();
  }
  if (auto deleted = delete_contents(*folder, path, 0, look_up_protected_folders(protected_folders),
                                     keep_going);
      !deleted) {
    return deleted;
  }
  if (auto removed = target.handle.remove_folder(target.name); !removed) {
    return wrapped_place_error(WORD_DELETING, path, removed.error());
  }
  return base::ok();
}

// Errors go back as the handle gave them, without the path and agent code that the other
// operations add.
Result<void> remove_place_path(const PlaceTarget& target) {
  if (auto entry = target.handle.entry_info(target.name); !entry) {
    return entry.error();
  }
  return target.handle.remove_file(target.name);
}

} // namespace quorvel::agent
