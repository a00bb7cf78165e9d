#pragma once
// The checks that a path a peer names passes before the agent touches it: it is written as an
// absolute path with names this system can hold, it lies on a disk of this machine once links
// are followed, and it does not reach the folders where this machine's programs keep their keys
// and settings (the protected folders). All of them block; the file requests call them from
// their blocking work. None keeps state.

#include "quorvel/sys/folder_handle.h"

#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t MAX_NAME_BYTES = 255;

// Reasons of `check_path_text`.
inline constexpr std::string_view PATH_NOT_ABSOLUTE = "not an absolute path of this machine";
inline constexpr std::string_view PATH_HAS_NUL = "names cannot contain a NUL character";
inline constexpr std::string_view PATH_NAME_TOO_LONG = "names cannot be longer than 255 bytes";
inline constexpr std::string_view PATH_NOT_LOCAL = "not on a disk of this machine";
inline constexpr std::string_view PATH_IS_DEVICE =
    "this is a device, a pipe or a socket, not a file";

// The places where this machine's programs keep their state: runs of folder names that must
// follow each other in a path, compared in lower case.
inline constexpr std::array<std::array<std::string_view, 3>, 8> STATE_LOCATIONS{{
    {".local", "share", "Quorvel"},
    {"Library", "Application Support", "Quorvel"},
    {"AppData", "Local", "Quorvel"},
    {"ProgramData", "Quorvel", ""},
    {"var", "lib", "quorveld"},
    {"var", "lib", "quorvel-network"},
    {"var", "lib", "quorvel-net"},
    {"var", "lib", "quorvel-helper"},
}};

// The folders that the file requests keep peers away from: the agent's state folder, then
// `Quorvel` under the user's data folder when there is one (for a per-user agent the folder
// above its own).
using ProtectedFolders = std::vector<std::filesystem::path>;
ProtectedFolders make_protected_folders(const std::filesystem::path& state_folder);

// Refuses (code InvalidRequest, "{path}: {reason}") a path that is not absolute, holds a NUL,
// or has a name longer than MAX_NAME_BYTES. Nothing on disk is looked at.
base::Result<void> check_path_text(std::string_view path);

// The canonical form of `path` (which must exist; links followed) when it lies on a disk of
// this machine. Fails with the system's error of the canonicalisation (NotFound for a missing
// path), `PATH_NOT_LOCAL` (kind PermissionDenied) on a network or system file system, and
// "{path}: " + `PATH_IS_DEVICE` (code InvalidRequest) for a device file, FIFO or socket.
base::Result<std::filesystem::path> require_local_drive_path(const std::filesystem::path& path);

// Whether the components of `a` begin with all components of `b`, ASCII letters folded.
bool path_starts_with_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `text` holds one of the STATE_LOCATIONS as consecutive names.
bool names_a_state_location(std::string_view text);

// Whether `folder` would hold a state location, judged from its own contents and from
// `path_text`, the folder's own path or the path it would get.
bool folder_holds_state_folder(const std::filesystem::path& folder, std::string_view path_text);

// Whether two names differ but are equal after Unicode lower-casing.
bool names_differ_only_in_case(std::string_view a, std::string_view b);

// The refusal (`PLACE_REFUSAL`) of a path that names a state location, is or lies in a
// protected folder, or is a folder holding a 32-byte `device.key`.
base::Result<void> refuse_agent_state_path(const std::filesystem::path& path,
                                           const ProtectedFolders& protected_folders);
// The first of those rules alone, for a path that does not exist yet.
base::Result<void> refuse_state_location_text(const std::filesystem::path& path);

// The protected folders as they are on disk now, looked up once for a walk over many folders:
// their canonical paths and identities (those that exist).
struct ProtectedIdentities {
  std::vector<std::filesystem::path> canonical;
  std::vector<sys::FileIdentity> identities;
};
ProtectedIdentities look_up_protected_folders(const ProtectedFolders& protected_folders);
// The rules of `refuse_agent_state_path` for the open folder `folder`, named `path` in the
// refusal, judged by the descriptor rather than by the path: whether it is a protected folder
// (by identity) or lies in one (by where the system says it is now), holds a 32-byte
// `device.key`, or (by `path`) names a state location.
base::Result<void> refuse_protected_folder(const sys::FolderHandle& folder,
                                           const std::filesystem::path& path,
                                           const ProtectedIdentities& protected_folders);

// Whether a file of `identity` lies in `folder` or below it, at most `depth` folders down.
// Links are not followed; what cannot be looked at is passed over.
bool visit_folder_tree(const std::filesystem::path& folder, const sys::FileIdentity& identity,
                       int depth);

} // namespace quorvel::agent
