#pragma once
// Placing, saving, moving and deleting files for peers with the write right.
//
// Each operation applies the path checks (path_checks.h), works inside folders it opened once
// without following a link on their path, each folder below through the one above it, and
// fails with a place failure (place_error.h) whose text names the path. A saved file is written
// whole to a temporary file beside it and swapped in, so a crash never leaves it shortened. A
// rename never replaces another file. All of them block; the file requests run them on their
// blocking work.

#include "quorvel/agent/files/path_checks.h"

#include "quorvel/sys/folder_handle.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

// The most of a saved file's old content that is read; a file of this size counts as changed.
inline constexpr std::size_t MAX_SAVED_FILE_BYTES = 1024 * 1024 + 1;
// How far below the named folder a deletion walks.
inline constexpr int MAX_DELETE_DEPTH = 128;
// How far below each protected folder a second name of a file is looked for.
inline constexpr int HARD_LINK_SEARCH_DEPTH = 2;

// A tested place for a file or folder: the canonical folder that holds it, opened, and the
// name inside it. The folder stays open as long as the target lives.
struct PlaceTarget {
  std::filesystem::path folder;
  std::string name;
  sys::FolderHandle handle;

  std::filesystem::path path() const { return folder / name; }
};

// What a peer saves: the new content and, to replace an existing file, the BLAKE3 hash of the
// content it read before editing; without one a new file is made.
struct SaveRequest {
  base::Bytes content;
  std::optional<std::array<std::uint8_t, 32>> read_hash;
};

// Answers true while the peer still holds the right the request needs.
using KeepGoing = std::function<bool()>;

// A root agent's new file `made` in `folder` (or its new sub-folder `made_folder`) belongs to
// the owner of `folder`, as if that person had made it: what a peer puts into a person's home
// stays theirs to change. An agent that is not root leaves it its own; where the file system
// keeps no owners it stays as it was made.
void give_folder_owner(const sys::FolderHandle& folder, sys::OpenFile& made);
void give_folder_owner(const sys::FolderHandle& folder, std::string_view made_folder);

// Opens `folder` itself and requires it to be a real folder still at that path (else
// `PLACE_FOLDER_REPLACED`, kind Other) on a disk of this machine.
base::Result<sys::FolderHandle> open_folder_handle(const std::filesystem::path& folder);

base::Result<PlaceTarget> resolve_destination_path(std::string_view path,
                                                   const ProtectedFolders& protected_folders);
base::Result<PlaceTarget> open_place_target(const std::filesystem::path& folder,
                                            std::string_view name,
                                            const ProtectedFolders& protected_folders);

// The regular file at the target, open for reading; a file with other names is refused when
// one of them lies in a protected folder.
base::Result<sys::OpenFile>
check_source_file_for_transfer(const PlaceTarget& target,
                               const ProtectedFolders& protected_folders);

base::Result<void> save_file_text(const PlaceTarget& target, const SaveRequest& request,
                                  const ProtectedFolders& protected_folders);
// The same, running `before_swap` after the old file was checked and the new content written
// beside it, just before the new content takes the name: where a test changes the folder.
base::Result<void> save_file_text(const PlaceTarget& target, const SaveRequest& request,
                                  const ProtectedFolders& protected_folders,
                                  const std::function<void()>& before_swap);
base::Result<void> move_placed_file(const PlaceTarget& source, const PlaceTarget& destination,
                                    const ProtectedFolders& protected_folders);
base::Result<void> make_destination_folder(const PlaceTarget& target);

// The first pass of deleting the folder `target` names: looks at every folder below it, each
// opened through the one above it, and deletes nothing. Gives the identity of the folder it
// checked. Fails, touching nothing, when the placed folder is no longer at its path or the
// folder in it was swapped (WORD_CANNOT_LOOK_INTO and PLACE_REPLACED, code Io), at a protected
// folder (PLACE_REFUSAL), too deep a tree, or a lost right.
base::Result<sys::FileIdentity> check_tree_before_delete(const PlaceTarget& target,
                                                         const ProtectedFolders& protected_folders,
                                                         const KeepGoing& keep_going);
// The second pass: deletes the folder `target` names and everything in it, when it is still
// the folder `checked` at the placed path (else WORD_DELETING and PLACE_REPLACED, code Io, and
// nothing is deleted); links go, their targets stay. Stops at a protected folder found on the
// way (PLACE_REFUSAL).
base::Result<void> delete_folder_tree(const PlaceTarget& target, const sys::FileIdentity& checked,
                                      const ProtectedFolders& protected_folders,
                                      const KeepGoing& keep_going);
// Removes the file or link at the target (never what a link leads to). Fails with the
// system's error as it is.
base::Result<void> remove_place_path(const PlaceTarget& target);

} // namespace quorvel::agent
