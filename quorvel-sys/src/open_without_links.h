#pragma once
// Opening a path of several names without following a link at any of them, shared by the files
// of this component that open what a caller names by its path.

#include <filesystem>

namespace quorvel::sys::detail {

// How the names of a path are looked up: by the kernel in one call (openat2), or one name at a
// time where the kernel cannot.
enum class PathWalk {
  Kernel,
  ByName,
};

// Opens the absolute `path` with `flags` (O_CLOEXEC and O_NOFOLLOW added) when no name on the
// way, the last one included, is a link. Answers the descriptor, or -1 with errno: ELOOP for a
// link (ENOTDIR for one at the end when `flags` ask for a folder), ENOTDIR for a name on the way
// that is no folder, EXDEV for a ".." or a relative path, or what opening a name failed with.
// `walk` is for tests; Kernel falls back to ByName where the kernel has no openat2.
int open_without_links(const std::filesystem::path& path, int flags,
                       PathWalk walk = PathWalk::Kernel);

} // namespace quorvel::sys::detail
