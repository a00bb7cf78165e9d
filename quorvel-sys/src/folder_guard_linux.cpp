#include "quorvel/sys/folder_guard.h"

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace quorvel::sys {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;

// The kernel's form of a POSIX access list in its extended attribute: a 4-byte version, then
// 8-byte entries {u16 tag, u16 rights, u32 id}, little-endian.
constexpr std::size_t ACL_HEADER_BYTES = 4;
constexpr std::size_t ACL_ENTRY_BYTES = 8;
constexpr std::uint16_t ACL_TAG_USER = 0x02;
constexpr std::uint16_t ACL_TAG_GROUP = 0x08;

std::uint32_t read_le(const unsigned char* at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes; i > 0; --i) {
    value = value << 8 | at[i - 1];
  }
  return value;
}

// The first account that an access list names besides the owner, its group and everyone, as a
// problem; nothing when the list holds none or the folder has no list.
Result<std::optional<std::string>> access_list_problem(int fd, const char* attribute) {
  const std::string proc_path = fmt::format("/proc/self/fd/{}", fd);
  unsigned char buffer[4096];
  const ssize_t size = ::getxattr(proc_path.c_str(), attribute, buffer, sizeof buffer);
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) {
      return std::optional<std::string>();
    }
    return base::error_from_errno(errno);
  }
  for (std::size_t at = ACL_HEADER_BYTES; at + ACL_ENTRY_BYTES <= static_cast<std::size_t>(size);
       at += ACL_ENTRY_BYTES) {
    const auto tag = static_cast<std::uint16_t>(read_le(buffer + at, 2));
    const std::uint32_t id = read_le(buffer + at + 4, 4);
    if (tag == ACL_TAG_USER) {
      return std::optional<std::string>(fmt::format(FOLDER_OPEN_TO_USER, id));
    }
    if (tag == ACL_TAG_GROUP) {
      return std::optional<std::string>(fmt::format(FOLDER_OPEN_TO_GROUP, id));
    }
  }
  return std::optional<std::string>();
}

std::string random_suffix() {
  std::random_device random;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
}

Error unsafe(std::string text) {
  return Error(std::move(text), ErrorKind::PermissionDenied);
}

enum class Look { Safe, Again };

// One look at `folder` and the step it calls for.
Result<Look> look_once(const std::filesystem::path& folder, FolderGuardMode mode,
                       std::optional<std::uint32_t> owner, std::vector<std::string>& moved) {
  auto problem = folder_problem(folder, owner);
  if (!problem && !problem.error().is(ErrorKind::NotFound)) {
    return problem.error();
  }
  if (problem) {
    if (!problem->has_value()) {
      return Look::Safe;
    }
    if (mode != FolderGuardMode::Replace) {
      return unsafe(fmt::format(FOLDER_NOT_SAFE, folder.string(), **problem));
    }
    std::filesystem::path aside = folder;
    aside += std::string(UNTRUSTED_SUFFIX) + random_suffix();
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      return unsafe(
          fmt::format(FOLDER_CANNOT_MOVE, folder.string(), **problem, std::strerror(errno)));
    }
    moved.push_back(fmt::format(FOLDER_MOVED_ASIDE, folder.string(), **problem, aside.string()));
    return Look::Again;
  }
  if (mode == FolderGuardMode::Check) {
    return Error(fmt::format(FOLDER_MISSING, folder.string()), ErrorKind::NotFound);
  }
  std::error_code code;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), code);
  }
  if (code) {
    return Error(fmt::format(FOLDER_CANNOT_CREATE, folder.string(), code.message()),
                 base::error_from_code(code).kind());
  }
  // The umask can only narrow 0700; a folder that somebody made meanwhile is judged next look.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int failure = errno;
    return Error(fmt::format(FOLDER_CANNOT_CREATE, folder.string(), std::strerror(failure)),
                 base::error_kind_of_errno(failure));
  }
  // Handed over without following a link that somebody may have put there meanwhile; the next
  // look judges what the path holds then.
  if (owner && ::fchownat(AT_FDCWD, folder.c_str(), *owner, static_cast<gid_t>(-1),
                          AT_SYMLINK_NOFOLLOW) != 0) {
    const int failure = errno;
    return Error(fmt::format(FOLDER_CANNOT_CREATE, folder.string(), std::strerror(failure)),
                 base::error_kind_of_errno(failure));
  }
  return Look::Again;
}

} // namespace

Result<std::optional<std::string>> folder_problem(const std::filesystem::path& path,
                                                  std::optional<std::uint32_t> owner) {
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return base::error_from_errno(errno);
    }
    return std::optional<std::string>(fmt::format(FOLDER_ACCESS_UNREADABLE, std::strerror(errno)));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    return std::optional<std::string>(fmt::format(FOLDER_ACCESS_UNREADABLE, std::strerror(errno)));
  }
  if (info.st_uid != owner.value_or(::geteuid())) {
    return std::optional<std::string>(fmt::format(FOLDER_BELONGS_TO, info.st_uid));
  }
  // A link's own rights mean nothing; its target is never judged.
  if (!S_ISLNK(info.st_mode)) {
    for (const char* attribute : {"system.posix_acl_access", "system.posix_acl_default"}) {
      auto listed = access_list_problem(fd.get(), attribute);
      if (!listed) {
        return std::optional<std::string>(
            fmt::format(FOLDER_ACCESS_UNREADABLE, listed.error().root_cause()));
      }
      if (*listed) {
        return listed;
      }
    }
    if ((info.st_mode & S_IRWXO) != 0) {
      return std::optional<std::string>(std::string(FOLDER_OPEN_TO_EVERYONE));
    }
    if ((info.st_mode & S_IRWXG) != 0) {
      return std::optional<std::string>(fmt::format(FOLDER_OPEN_TO_GROUP, info.st_gid));
    }
  }
  if (S_ISLNK(info.st_mode)) {
    return std::optional<std::string>(std::string(FOLDER_IS_LINK));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::optional<std::string>(std::string(FOLDER_IS_NOT_FOLDER));
  }
  return std::optional<std::string>();
}

Result<std::vector<std::string>> guard_folders(const std::vector<std::filesystem::path>& folders,
                                               FolderGuardMode mode,
                                               std::optional<std::uint32_t> innermost_owner) {
  std::vector<std::string> moved;
  for (std::size_t index = 0; index < folders.size(); ++index) {
    const std::filesystem::path& folder = folders[index];
    const auto owner =
        index + 1 == folders.size() ? innermost_owner : std::optional<std::uint32_t>();
    bool safe = false;
    for (int attempt = 0; attempt < FOLDER_GUARD_ATTEMPTS && !safe; ++attempt) {
      auto look = look_once(folder, mode, owner, moved);
      if (!look) {
        return look.error();
      }
      safe = *look == Look::Safe;
    }
    if (!safe) {
      return Error(fmt::format(FOLDER_KEEPS_CHANGING, folder.string()), ErrorKind::Busy);
    }
  }
  return moved;
}

} // namespace quorvel::sys
