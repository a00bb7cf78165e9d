#pragma once
// An exclusive lock on a whole file, held through one open descriptor: while it is held, every
// other open file of the same path that asks for the lock is refused at once. Closing the
// descriptor, or the end of the process, lets go of it. Nothing is written into the file.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <filesystem>

namespace quorvel::sys {

enum class LockFileOpen {
  CreateIfMissing, // a missing file is made (0600)
  ExistingOnly,    // a missing file fails with kind NotFound
};

enum class LockAttempt {
  Granted,
  HeldElsewhere, // another open file holds the lock now
};

class LockFile {
public:
  // Opens `path` for writing (close-on-exec). Fails with the system's error in context
  // "opening <path>".
  static base::Result<LockFile> open(const std::filesystem::path& path, LockFileOpen open);

  // Asks for the lock without waiting. Fails with kind Unsupported when the file's file system
  // does not lock files, else with the system's error, in context "locking <path>".
  base::Result<LockAttempt> try_lock();

private:
  LockFile(FileDescriptor file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  FileDescriptor file_;
  std::filesystem::path path_;
};

} // namespace quorvel::sys
