#pragma once
// Ownership of a POSIX file descriptor.

#include <unistd.h>

#include <utility>

namespace quorvel::sys {

// Closes a descriptor when it goes out of scope; a negative one is none.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      FileDescriptor old(std::exchange(fd_, other.release()));
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Hands the descriptor over, for a caller that closes it itself and checks the result.
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

} // namespace quorvel::sys
