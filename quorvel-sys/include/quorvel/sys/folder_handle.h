#pragma once
// Working on files inside a folder that was opened once, without following links.
//
// A `FolderHandle` holds an open folder. Every operation names an entry of that folder by its
// name alone and never follows a link at that last step, so a peer's request that was checked
// against one folder acts in that folder even when a path to it is changed meanwhile. Files are
// told apart by their identity (device and inode), not by their names. Every call blocks;
// failures carry the system's error kind and text.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// A file's time in milliseconds since 1970 (before 1970 negative).
using FileTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The file time of a kernel time in seconds and nanoseconds, cut at the first and last
// millisecond that a count of milliseconds holds.
FileTime file_time_of(std::int64_t seconds, std::int64_t nanoseconds);

// The identity of a file: equal for two names of one file (hard links), different for two
// files, also on two file systems. The file's birth time tells apart a file from one made later
// under the inode number it freed (0 where the file system keeps no birth time).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class EntryType {
  File,
  Folder,
  Link,
  // Device files, FIFOs and sockets.
  Special,
};

// What an entry is, as the entry itself says (a link is not followed).
struct EntryInfo {
  EntryType type = EntryType::File;
  FileIdentity identity;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  // The permission bits, and the owner.
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The time of the last change of the content, in milliseconds: a file may carry any time,
  // also one past what the clocks' nanoseconds hold (2262).
  FileTime modified{};
};

// One entry of a folder as `FolderHandle::read_entries` gives it.
struct FolderEntry {
  std::string name;
  EntryInfo info;
};

// The first entries of a folder.
struct FolderEntries {
  std::vector<FolderEntry> entries;
  // The folder holds at least one more entry than those given.
  bool more = false;
};

// An open file for the operations of a folder handle.
class OpenFile {
public:
  base::Result<EntryInfo> info() const;
  // Reads at most `limit` bytes from the current position on.
  base::Result<base::Bytes> read_up_to(std::size_t limit);
  // Reads at most `into.size()` bytes from the current position into `into`; 0 at the end.
  base::Result<std::size_t> read_some(std::span<std::uint8_t> into);
  // Moves the position to `offset` bytes from the start.
  base::Result<void> seek(std::uint64_t offset);
  // Cuts or extends the file to `length` bytes.
  base::Result<void> set_length(std::uint64_t length);
  base::Result<void> write_all(base::ByteView data);
  // Gives the file `mode` (permission bits) and the owner `uid`, `gid`.
  base::Result<void> set_owner_and_mode(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);
  // Starts writing the data written so far to the disk and returns without waiting for it, so
  // that a later `sync` has less left to do. Only a hint: what goes wrong is left for `sync`
  // to report.
  void start_writeback();
  // Writes the file's data through to the disk.
  base::Result<void> sync();

private:
  friend class FolderHandle;
  explicit OpenFile(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

// An entry of a folder held open by its identity, not its name: a file whose last name is
// removed or replaced while it is held keeps its data until the hold ends, so that the work of
// freeing a large file happens when the holder lets go, on a thread of its choosing.
class HeldEntry {
public:
  // What the held entry is now (`links` 0 once it has no name left).
  base::Result<EntryInfo> info() const;
  // Ends the hold; blocks while a file without names is freed.
  void release() { FileDescriptor gone(fd_.release()); }

private:
  friend class FolderHandle;
  explicit HeldEntry(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

// An open folder.
class FolderHandle {
public:
  // Opens the folder at `path` (absolute) without following a link at any of its names: kind
  // InvalidData, "it is not a folder" for anything but a folder at the end (a link included) or
  // on the way, and "a link is on its path" for a link before the end, a ".." or a relative
  // path.
  static base::Result<FolderHandle> open(const std::filesystem::path& path);

  // Where the folder is now, as the system names it (links resolved).
  base::Result<std::filesystem::path> current_path() const;
  base::Result<EntryInfo> info() const;
  // Gives the folder the owner `uid`, `gid`; where the file system keeps no owners it stays as
  // it is.
  base::Result<void> set_owner(std::uint32_t uid, std::uint32_t gid) const;

  // The sub-folder `name`, refusing a link (kind InvalidData).
  base::Result<FolderHandle> open_folder(std::string_view name) const;
  // The entry `name` itself; kind NotFound when there is none.
  base::Result<EntryInfo> entry_info(std::string_view name) const;
  // Holds the entry `name` itself (a link, not what it leads to), needing no permission on it;
  // kind NotFound when there is none.
  base::Result<HeldEntry> hold_entry(std::string_view name) const;
  // The names of the folder's entries, in the system's order, without "." and "..".
  base::Result<std::vector<std::string>> list() const;
  // The first `limit` entries that can be looked at, in the system's order, each as it is
  // itself (links not followed), and whether one more follows; an entry that vanishes or
  // cannot be looked at is passed over. Reads no further than one entry past the limit.
  base::Result<FolderEntries> read_entries(std::size_t limit) const;

  // Opens the regular file `name` for reading (kind InvalidData when it is anything else,
  // links included).
  base::Result<OpenFile> open_file_for_reading(std::string_view name) const;
  // Creates the file `name`, which must not exist (kind AlreadyExists), for reading and
  // writing.
  base::Result<OpenFile> create_file(std::string_view name, std::uint32_t mode) const;
  // Opens the regular file `name` for reading and writing (kind InvalidData when it is
  // anything else, links included).
  base::Result<OpenFile> open_file_for_update(std::string_view name) const;
  // Gives the file `name` the second name `to_name` in this folder, never replacing an entry
  // (kind AlreadyExists).
  base::Result<void> link_no_replace(std::string_view name, std::string_view to_name) const;
  base::Result<void> make_folder(std::string_view name) const;
  // Removes a file or a link (never what it leads to).
  base::Result<void> remove_file(std::string_view name) const;
  // Removes an empty folder.
  base::Result<void> remove_folder(std::string_view name) const;
  // Renames `name` to `to_name` in `to`, never replacing an entry there (kind AlreadyExists;
  // kind Unsupported with the system's text when `to` is on another file system).
  base::Result<void> rename_no_replace(std::string_view name, const FolderHandle& to,
                                       std::string_view to_name) const;
  // Renames `name` over `to_name` of the same folder, replacing it.
  base::Result<void> rename_replacing(std::string_view name, std::string_view to_name) const;
  // Swaps the entries `a` and `b` of this folder in one step.
  base::Result<void> exchange(std::string_view a, std::string_view b) const;

private:
  explicit FolderHandle(int fd) : fd_(fd) {}
  FileDescriptor fd_;
};

// Whether this process makes its files as root, and so may give them to other owners.
bool makes_files_as_root();

// What `path` is once links are followed.
base::Result<EntryInfo> entry_info_following(const std::filesystem::path& path);

// Whether a failure is that of a rename across file systems.
bool is_cross_device(const base::Error& error);

// Whether the file system type `type` (as statfs reports it) is one that keeps files on a disk
// of this machine (ext2/3/4, xfs, btrfs, f2fs, tmpfs, vfat, exfat, ntfs, zfs, overlay and the
// like). The system's own file systems (proc, sysfs, cgroup, debugfs, tracefs, securityfs,
// efivarfs, devpts, bpf...) and those of other machines (NFS, SMB/CIFS, FUSE) are not.
bool is_disk_file_system(std::uint32_t type);

// Whether `path` (which must exist) lies on a disk of this machine: on a disk file system, and
// not on the device files' own tmpfs (devtmpfs). A failure to look counts as the system's error.
base::Result<bool> is_on_local_disk(const std::filesystem::path& path);

} // namespace quorvel::sys
