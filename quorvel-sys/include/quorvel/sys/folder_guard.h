#pragma once
// Making sure that only a program's own account can reach its state folders.
//
// A folder is safe when it is a real folder (not a link), owned by the account the process
// runs as (root for a service), with no rights for its group or others (mode 0700) and no
// extended access-list entries. The guard looks at each folder of a list, outermost first, in
// one of three modes: `Check` changes nothing, `Create` also makes missing folders (0700) and
// refuses unsafe ones, `Replace` also moves an unsafe folder aside to
// "<path>.untrusted-XXXXXXXX" and starts afresh. Another process may create, replace or move a
// folder meanwhile: every step is followed by a fresh look, and a folder that is not found
// safe within FOLDER_GUARD_ATTEMPTS looks is given up.

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr int FOLDER_GUARD_ATTEMPTS = 5;
inline constexpr std::string_view UNTRUSTED_SUFFIX = ".untrusted-";

// What makes a folder unsafe, in the order they are looked for. "{}" is the account's id.
inline constexpr std::string_view FOLDER_BELONGS_TO = "it belongs to uid {}";
inline constexpr std::string_view FOLDER_OPEN_TO_USER = "it is open to uid {}";
inline constexpr std::string_view FOLDER_OPEN_TO_GROUP = "it is open to gid {}";
inline constexpr std::string_view FOLDER_OPEN_TO_EVERYONE = "it is open to everyone";
inline constexpr std::string_view FOLDER_IS_LINK = "it is a link to another place";
inline constexpr std::string_view FOLDER_IS_NOT_FOLDER = "it is not a folder";
// "{}" is the system's message.
inline constexpr std::string_view FOLDER_ACCESS_UNREADABLE = "its access list cannot be read ({})";

// Why the guard stops; "{}" are the path, then the problem or the system's message.
inline constexpr std::string_view FOLDER_NOT_SAFE = "{} is not safe to use: {}";
inline constexpr std::string_view FOLDER_CANNOT_MOVE =
    "{} is not safe to use ({}) and cannot be moved away: {}";
inline constexpr std::string_view FOLDER_MISSING = "{} does not exist";
inline constexpr std::string_view FOLDER_CANNOT_CREATE = "cannot create {}: {}";
inline constexpr std::string_view FOLDER_KEEPS_CHANGING =
    "{} keeps being replaced by somebody else";
// What the guard reports having done: the path, the problem, the new path.
inline constexpr std::string_view FOLDER_MOVED_ASIDE =
    "{} was not safe to use ({}); moved it to {}";

enum class FolderGuardMode { Check, Create, Replace };

// The problem of the folder at `path`, looked at without following a last link; nothing when
// it is safe. It must belong to `owner` (none: the account the process runs as). Kind NotFound
// when nothing of that name exists.
base::Result<std::optional<std::string>> folder_problem(const std::filesystem::path& path,
                                                        std::optional<std::uint32_t> owner = {});

// Guards `folders`, outermost first, in `mode`. Gives the lines that say what was moved aside
// (`FOLDER_MOVED_ASIDE`). Fails at the first folder that is not found safe, with one of the
// texts above (kind PermissionDenied for an unsafe folder, NotFound for a missing one in
// `Check`, else the system's kind). Missing parents of a folder that is created are made
// with the system's usual rights. Folders moved aside stay; nothing is deleted. With
// `innermost_owner` the last folder must belong to that account instead, and is made for it:
// a service's folder that only its own account reaches.
base::Result<std::vector<std::string>>
guard_folders(const std::vector<std::filesystem::path>& folders, FolderGuardMode mode,
              std::optional<std::uint32_t> innermost_owner = {});

} // namespace quorvel::sys
