/*
 * Reads whole files and writes them with rights chosen by their secrecy. write_state_file goes
 * through a temporary file that is flushed and then renamed over the target, so a reader finds
 * either the old content or the new. create_and_write_file and write_new_file write straight to
 * the path through write_opened and differ in one open flag.
 */
#include "quorvel/sys/state_file.h"

#include "descriptor_io.h"
#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace quorvel::sys {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::error_from_errno;
using base::ErrorKind;
using base::ok;
using base::Result;

// The temporary file sits in the target's own folder because rename cannot cross file systems. For
// /a/state.json and the random number 7 it is /a/.state.json.tmp-7.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::random_device random;
  return path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
}

Result<void> replace_file(const std::filesystem::path& path, ByteView content, FileSecrecy secrecy,
                          const std::filesystem::path& temporary) {
  mode_t mode = secrecy == FileSecrecy::Secret ? 0600 : 0644;
  // O_EXCL refuses a name that exists, a symbolic link included, so nothing already there is
  // written through.
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) {
    return error_from_errno(errno).context("creating {}", temporary.string());
  }
  // The mode given to open() is narrowed by the umask; secrets must not depend on it.
  if (::fchmod(file.get(), mode) != 0) {
    return error_from_errno(errno).context("setting the rights of {}", temporary.string());
  }
  if (auto written = detail::write_all_to(file.get(), content); !written) {
    return std::move(written).context("writing {}", temporary.string());
  }
  // The content has to reach the disk before the rename, or a crash could leave the target's name
  // on an empty or partial file.
  if (::fsync(file.get()) != 0) {
    return error_from_errno(errno).context("flushing {}", temporary.string());
  }
  // release hands the descriptor over so that the result of close can be checked here.
  if (::close(file.release()) != 0) {
    return error_from_errno(errno).context("closing {}", temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return error_from_errno(errno).context("renaming {}", temporary.string());
  }
  // The rename is a change to the folder, which needs its own flush to survive a crash. A bare
  // file name has no parent path and means the current folder. A failure from here on is reported
  // although the new content is already in place.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0 || ::fsync(folder_fd.get()) != 0) {
    return error_from_errno(errno).context("flushing the folder {}", folder.string());
  }
  return ok();
}

Result<void> write_opened(const std::filesystem::path& path, ByteView content, FileSecrecy secrecy,
                          int flags) {
  // The umask can only narrow the mode, so a secret file stays one without a chmod.
  const mode_t mode = secrecy == FileSecrecy::Secret ? 0600 : 0644;
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (file.get() < 0) {
    return error_from_errno(errno).context("creating {}", path.string());
  }
  if (auto written = detail::write_all_to(file.get(), content); !written) {
    return written;
  }
  if (::fsync(file.get()) != 0) {
    return error_from_errno(errno);
  }
  if (::close(file.release()) != 0) {
    return error_from_errno(errno);
  }
  return ok();
}

} // namespace

Result<void> write_state_file(const std::filesystem::path& path, ByteView content,
                              FileSecrecy secrecy) {
  std::filesystem::path temporary = temporary_beside(path);
  auto replaced = replace_file(path, content, secrecy, temporary);
  // The result of unlink is ignored because the first error is the one worth reporting. After a
  // failed folder flush the temporary name is already gone.
  if (!replaced) {
    ::unlink(temporary.c_str());
    return std::move(replaced).context("writing {}", path.string());
  }
  return ok();
}

Result<void> create_and_write_file(const std::filesystem::path& path, ByteView content,
                                   FileSecrecy secrecy) {
  // O_TRUNC empties an existing file at once, so its old content is lost even if the writing then
  // fails.
  return write_opened(path, content, secrecy, O_TRUNC);
}

Result<void> write_new_file(const std::filesystem::path& path, ByteView content,
                            FileSecrecy secrecy) {
  // O_EXCL makes an existing path an error instead of overwriting it.
  return write_opened(path, content, secrecy, O_EXCL);
}

bool readable_by_others(const std::filesystem::path& path) {
  struct stat info{};
  // Mode 0640 gives true through the group bit and 0600 gives false. A path that stat cannot
  // examine also gives false.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

Result<Bytes> read_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return error_from_errno(errno).context("reading {}", path.string());
  }
  Bytes content;
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return error_from_errno(errno).context("reading {}", path.string());
    }
    if (got == 0) {
      // A read of zero bytes is the end of the file, so an empty file gives empty content and not
      // an error.
      return content;
    }
    content.insert(content.end(), chunk, chunk + got);
  }
}

} // namespace quorvel::sys
