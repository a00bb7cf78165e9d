#include "quorvel/sys/folder_handle.h"

#include "descriptor_io.h"
#include "open_without_links.h"
#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

namespace quorvel::sys {
namespace {

using base::Error;
using base::error_from_errno;
using base::ErrorKind;
using base::ok;
using base::Result;

// Marks the failure of a rename across file systems.
struct CrossDevice {
  friend bool operator==(const CrossDevice&, const CrossDevice&) = default;
};

constexpr std::string_view NOT_A_FOLDER = "it is not a folder";
constexpr std::string_view NOT_A_REGULAR_FILE = "it is not a regular file";
constexpr std::string_view LINK_ON_THE_WAY = "a link is on its path";

// The file systems that keep files on a disk of this machine (or in its memory, as tmpfs),
// by the type statfs reports. Anything else, the system's own file systems (proc, sysfs,
// cgroup, debugfs, efivarfs, devpts...) and those of other machines (NFS, SMB, FUSE) among
// them, is not a disk a peer's file request may touch.
constexpr std::uint32_t DISK_FILE_SYSTEMS[] = {
    0xEF53,     // ext2, ext3, ext4
    0x58465342, // xfs
    0x9123683E, // btrfs
    0xF2F52010, // f2fs
    0x01021994, // tmpfs
    0x858458F6, // ramfs
    0x4D44,     // vfat, msdos
    0x2011BAB0, // exfat
    0x5346544E, // ntfs3, ntfs
    0x2FC12FC1, // zfs
    0x794C7630, // overlay
    0x3153464A, // jfs
    0x52654973, // reiserfs
    0x4244,     // hfs
    0x482B,     // hfsplus
    0x3434,     // nilfs2
    0xCA451A4E, // bcachefs
    0x9660,     // iso9660
    0x15013346, // udf
    0x73717368, // squashfs
    0xE0F5E1E2, // erofs
};
constexpr std::uint32_t TMPFS_TYPE = 0x01021994;
// devtmpfs reports the type of tmpfs; it is told apart as the file system of this folder.
constexpr const char* DEVICE_FOLDER = "/dev";

EntryInfo entry_info_of(const struct statx& info) {
  EntryInfo entry;
  const mode_t mode = info.stx_mode;
  if (S_ISREG(mode)) {
    entry.type = EntryType::File;
  } else if (S_ISDIR(mode)) {
    entry.type = EntryType::Folder;
  } else if (S_ISLNK(mode)) {
    entry.type = EntryType::Link;
  } else {
    entry.type = EntryType::Special;
  }
  const std::uint64_t birth_ns =
      (info.stx_mask & STATX_BTIME) != 0
          ? static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1'000'000'000u +
                info.stx_btime.tv_nsec
          : 0;
  entry.identity = {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino, birth_ns};
  entry.size = info.stx_size;
  entry.links = info.stx_nlink;
  entry.mode = mode & 07777;
  entry.uid = info.stx_uid;
  entry.gid = info.stx_gid;
  entry.modified = file_time_of(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  return entry;
}

// What `name` of the folder `folder` is, or the descriptor `folder` itself for an empty name.
Result<EntryInfo> stat_at(int folder, const char* name, int flags) {
  struct statx info{};
  if (::statx(folder, name, flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return error_from_errno(errno);
  }
  return entry_info_of(info);
}

Result<EntryInfo> stat_fd(int fd) {
  return stat_at(fd, "", AT_EMPTY_PATH);
}

// A name of a single entry: no separator, not "." or "..", not empty.
Result<std::string> entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Error(fmt::format("{} is not the name of an entry", name), ErrorKind::InvalidInput);
  }
  return std::string(name);
}

// Calls `call` with the checked name of one entry, or fails as entry_name does.
template <class Call>
std::invoke_result_t<Call, const char*> on_entry(std::string_view name, Call&& call) {
  auto entry = entry_name(name);
  if (!entry) {
    return entry.error();
  }
  return call(entry->c_str());
}

// The same for two entries' names.
template <class Call>
std::invoke_result_t<Call, const char*, const char*>
on_entries(std::string_view first, std::string_view second, Call&& call) {
  auto one = entry_name(first);
  if (!one) {
    return one.error();
  }
  auto other = entry_name(second);
  if (!other) {
    return other.error();
  }
  return call(one->c_str(), other->c_str());
}

Result<void> check(int status) {
  if (status != 0) {
    return error_from_errno(errno);
  }
  return ok();
}

} // namespace

Result<EntryInfo> OpenFile::info() const {
  return stat_fd(fd_.get());
}

Result<EntryInfo> HeldEntry::info() const {
  return stat_fd(fd_.get());
}

Result<base::Bytes> OpenFile::read_up_to(std::size_t limit) {
  base::Bytes content;
  std::uint8_t chunk[65536];
  while (content.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - content.size());
    const ssize_t got = ::read(fd_.get(), chunk, want);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return error_from_errno(errno);
    }
    if (got == 0) {
      break;
    }
    content.insert(content.end(), chunk, chunk + got);
  }
  return content;
}

Result<std::size_t> OpenFile::read_some(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), into.data(), into.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return error_from_errno(errno);
    }
  }
}

Result<void> OpenFile::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return error_from_errno(errno);
  }
  return ok();
}

Result<void> OpenFile::set_length(std::uint64_t length) {
  return check(::ftruncate(fd_.get(), static_cast<off_t>(length)));
}

Result<void> OpenFile::write_all(base::ByteView data) {
  return detail::write_all_to(fd_.get(), data);
}

Result<void> OpenFile::set_owner_and_mode(std::uint32_t uid, std::uint32_t gid,
                                          std::uint32_t mode) {
  // The owner first: changing it clears the set-id bits that the mode then puts back.
  if (::fchown(fd_.get(), uid, gid) != 0 && errno != EPERM) {
    return error_from_errno(errno);
  }
  return check(::fchmod(fd_.get(), mode));
}

void OpenFile::start_writeback() {
  // The whole file: a range of 0 bytes reaches to its end.
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> OpenFile::sync() {
  return check(::fsync(fd_.get()));
}

Result<FolderHandle> FolderHandle::open(const std::filesystem::path& path) {
  FileDescriptor fd(detail::open_without_links(path, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    if (errno == ENOTDIR) {
      return Error(std::string(NOT_A_FOLDER), ErrorKind::InvalidData);
    }
    if (errno == ELOOP || errno == EXDEV) {
      return Error(std::string(LINK_ON_THE_WAY), ErrorKind::InvalidData);
    }
    return error_from_errno(errno);
  }
  return FolderHandle(fd.release());
}

Result<std::filesystem::path> FolderHandle::current_path() const {
  const std::string link = fmt::format("/proc/self/fd/{}", fd_.get());
  char target[PATH_MAX];
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  if (size < 0) {
    return error_from_errno(errno);
  }
  return std::filesystem::path(std::string(target, static_cast<std::size_t>(size)));
}

Result<EntryInfo> FolderHandle::info() const {
  return stat_fd(fd_.get());
}

bool makes_files_as_root() {
  return ::geteuid() == 0;
}

Result<void> FolderHandle::set_owner(std::uint32_t uid, std::uint32_t gid) const {
  if (::fchown(fd_.get(), uid, gid) != 0 && errno != EPERM) {
    return error_from_errno(errno);
  }
  return base::ok();
}

Result<FolderHandle> FolderHandle::open_folder(std::string_view name) const {
  return on_entry(name, [this](const char* entry) -> Result<FolderHandle> {
    FileDescriptor fd(::openat(fd_.get(), entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        return Error(std::string(NOT_A_FOLDER), ErrorKind::InvalidData);
      }
      return error_from_errno(errno);
    }
    return FolderHandle(fd.release());
  });
}

Result<EntryInfo> FolderHandle::entry_info(std::string_view name) const {
  return on_entry(
      name, [this](const char* entry) { return stat_at(fd_.get(), entry, AT_SYMLINK_NOFOLLOW); });
}

Result<HeldEntry> FolderHandle::hold_entry(std::string_view name) const {
  return on_entry(name, [this](const char* entry) -> Result<HeldEntry> {
    // A path descriptor pins the entry's file as any open does, without opening what it is (a
    // FIFO, a device) and without needing to read it.
    const int fd = ::openat(fd_.get(), entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return error_from_errno(errno);
    }
    return HeldEntry(fd);
  });
}

namespace {

// Calls `visit(folder descriptor, name)` for each entry of the open folder `fd` but "." and
// "..", in the system's order, until it answers false. Reads through a descriptor of its own, so
// that `fd` keeps its position.
template <class Visit> Result<void> for_each_entry(int fd, Visit&& visit) {
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    return error_from_errno(errno);
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int failure = errno;
    ::close(copy);
    return error_from_errno(failure);
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int failure = errno;
      ::closedir(dir);
      if (failure != 0) {
        return error_from_errno(failure);
      }
      return ok();
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !visit(::dirfd(dir), name)) {
      ::closedir(dir);
      return ok();
    }
  }
}

} // namespace

Result<std::vector<std::string>> FolderHandle::list() const {
  std::vector<std::string> names;
  auto listed = for_each_entry(fd_.get(), [&names](int, std::string_view name) {
    names.emplace_back(name);
    return true;
  });
  if (!listed) {
    return listed.error();
  }
  return names;
}

Result<FolderEntries> FolderHandle::read_entries(std::size_t limit) const {
  FolderEntries read;
  auto listed = for_each_entry(fd_.get(), [&read, limit](int folder, std::string_view name) {
    auto info = stat_at(folder, std::string(name).c_str(), AT_SYMLINK_NOFOLLOW);
    if (!info) {
      return true;
    }
    if (read.entries.size() == limit) {
      read.more = true;
      return false;
    }
    read.entries.push_back({std::string(name), *info});
    return true;
  });
  if (!listed) {
    return listed.error();
  }
  return read;
}

namespace {

// Opens the regular file `name` of `folder` with `access` (O_RDONLY or O_RDWR), never through
// a link.
Result<int> open_regular_file(int folder, std::string_view name, int access) {
  auto entry = entry_name(name);
  if (!entry) {
    return entry.error();
  }
  // Not blocking, so that a FIFO put in the file's place cannot hold the open.
  FileDescriptor fd(::openat(folder, entry->c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      return Error(std::string(NOT_A_REGULAR_FILE), ErrorKind::InvalidData);
    }
    return error_from_errno(errno);
  }
  auto info = stat_fd(fd.get());
  if (!info) {
    return info.error();
  }
  if (info->type != EntryType::File) {
    return Error(std::string(NOT_A_REGULAR_FILE), ErrorKind::InvalidData);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return error_from_errno(errno);
  }
  return fd.release();
}

} // namespace

Result<OpenFile> FolderHandle::open_file_for_reading(std::string_view name) const {
  auto fd = open_regular_file(fd_.get(), name, O_RDONLY);
  if (!fd) {
    return fd.error();
  }
  return OpenFile(*fd);
}

Result<OpenFile> FolderHandle::open_file_for_update(std::string_view name) const {
  auto fd = open_regular_file(fd_.get(), name, O_RDWR);
  if (!fd) {
    return fd.error();
  }
  return OpenFile(*fd);
}

Result<void> FolderHandle::link_no_replace(std::string_view name, std::string_view to_name) const {
  return on_entries(name, to_name, [this](const char* from, const char* target) {
    return check(::linkat(fd_.get(), from, fd_.get(), target, 0));
  });
}

Result<OpenFile> FolderHandle::create_file(std::string_view name, std::uint32_t mode) const {
  return on_entry(name, [this, mode](const char* entry) -> Result<OpenFile> {
    const int fd =
        ::openat(fd_.get(), entry, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      return error_from_errno(errno);
    }
    return OpenFile(fd);
  });
}

Result<void> FolderHandle::make_folder(std::string_view name) const {
  return on_entry(name,
                  [this](const char* entry) { return check(::mkdirat(fd_.get(), entry, 0777)); });
}

Result<void> FolderHandle::remove_file(std::string_view name) const {
  return on_entry(name,
                  [this](const char* entry) { return check(::unlinkat(fd_.get(), entry, 0)); });
}

Result<void> FolderHandle::remove_folder(std::string_view name) const {
  return on_entry(name, [this](const char* entry) {
    return check(::unlinkat(fd_.get(), entry, AT_REMOVEDIR));
  });
}

Result<void> FolderHandle::rename_no_replace(std::string_view name, const FolderHandle& to,
                                             std::string_view to_name) const {
  return on_entries(
      name, to_name, [this, &to](const char* from, const char* target) -> Result<void> {
        if (::renameat2(fd_.get(), from, to.fd_.get(), target, RENAME_NOREPLACE) != 0) {
          if (errno == EXDEV) {
            return error_from_errno(errno).with_reason(CrossDevice{});
          }
          return error_from_errno(errno);
        }
        return ok();
      });
}

Result<void> FolderHandle::rename_replacing(std::string_view name, std::string_view to_name) const {
  return on_entries(name, to_name, [this](const char* from, const char* target) {
    return check(::renameat(fd_.get(), from, fd_.get(), target));
  });
}

Result<void> FolderHandle::exchange(std::string_view a, std::string_view b) const {
  return on_entries(a, b, [this](const char* first, const char* second) {
    return check(::renameat2(fd_.get(), first, fd_.get(), second, RENAME_EXCHANGE));
  });
}

Result<EntryInfo> entry_info_following(const std::filesystem::path& path) {
  return stat_at(AT_FDCWD, path.c_str(), 0);
}

bool is_cross_device(const Error& error) {
  return error.reason<CrossDevice>() != nullptr;
}

FileTime file_time_of(std::int64_t seconds, std::int64_t nanoseconds) {
  using std::chrono::milliseconds;
  constexpr std::int64_t MOST_SECONDS = std::numeric_limits<milliseconds::rep>::max() / 1000 - 1;
  const std::int64_t cut = std::clamp(seconds, -MOST_SECONDS, MOST_SECONDS);
  return FileTime(milliseconds(cut * 1000 + nanoseconds / 1'000'000));
}

bool is_disk_file_system(std::uint32_t type) {
  return std::ranges::find(DISK_FILE_SYSTEMS, type) != std::end(DISK_FILE_SYSTEMS);
}

Result<bool> is_on_local_disk(const std::filesystem::path& path) {
  struct statfs info{};
  if (::statfs(path.c_str(), &info) != 0) {
    return error_from_errno(errno);
  }
  const auto type = static_cast<std::uint32_t>(info.f_type);
  if (!is_disk_file_system(type)) {
    return false;
  }
  if (type == TMPFS_TYPE) {
    struct stat file{};
    struct stat devices{};
    if (::stat(path.c_str(), &file) == 0 && ::stat(DEVICE_FOLDER, &devices) == 0 &&
        file.st_dev == devices.st_dev) {
      return false;
    }
  }
  return true;
}

} // namespace quorvel::sys
