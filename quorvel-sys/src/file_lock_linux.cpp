/*
 * Opens a lock file and tries to take an exclusive `flock` on it without waiting. A lock held
 * elsewhere is an ordinary answer, not an error.
 */
#include "quorvel/sys/file_lock.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace quorvel::sys {

base::Result<LockFile> LockFile::open(const std::filesystem::path& path, LockFileOpen open) {
  // Close-on-exec matters for the lock itself: `flock` belongs to the open file, so a program
  // started with an inherited descriptor could keep it locked after this process let go.
  const int flags = O_WRONLY | O_CLOEXEC | (open == LockFileOpen::CreateIfMissing ? O_CREAT : 0);
  FileDescriptor file(::open(path.c_str(), flags, 0600));
  if (file.get() < 0) {
    return base::error_from_errno(errno).context("opening {}", path.string());
  }
  return LockFile(std::move(file), path);
}

base::Result<LockAttempt> LockFile::try_lock() {
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0) {
    return LockAttempt::Granted;
  }
  const int code = errno;
  if (code == EWOULDBLOCK) {
    return LockAttempt::HeldElsewhere;
  }
  if (code == ENOLCK || code == EINVAL || code == EOPNOTSUPP) {
    return base::Error::of_kind(base::ErrorKind::Unsupported,
                                "this file system does not lock files")
        .context("locking {}", path_.string());
  }
  return base::error_from_errno(code).context("locking {}", path_.string());
}

} // namespace quorvel::sys
