#include "quorvel/sys/data_file.h"

#include "descriptor_io.h"
#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvel::sys {

base::Result<DataFile> DataFile::open_for_writing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::error_from_errno(errno);
  }
  return DataFile(fd);
}

base::Result<DataFile> DataFile::open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::error_from_errno(errno);
  }
  return DataFile(fd);
}

base::Result<DataFile> DataFile::open_for_appending(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::error_from_errno(errno);
  }
  return DataFile(fd);
}

base::Result<std::uint64_t> DataFile::length() const {
  struct stat status{};
  if (::fstat(fd_, &status) != 0) {
    return base::error_from_errno(errno);
  }
  return static_cast<std::uint64_t>(status.st_size);
}

DataFile::DataFile(DataFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFile::~DataFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

base::Result<void> DataFile::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return base::error_from_errno(errno);
  }
  return base::ok();
}

base::Result<void> DataFile::seek(std::uint64_t position) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) {
    return base::error_from_errno(errno);
  }
  return base::ok();
}

base::Result<void> DataFile::write_all(base::ByteView data) {
  return detail::write_all_to(fd_, data);
}

base::Result<std::size_t> DataFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      return base::error_from_errno(errno);
    }
  }
}

base::Result<std::optional<std::size_t>> DataFile::read_cached(std::span<std::uint8_t> buffer) {
  const iovec piece{buffer.data(), buffer.size()};
  for (;;) {
    // Offset -1: from the position, which moves on as with read().
    const ssize_t count = ::preadv2(fd_, &piece, 1, -1, RWF_NOWAIT);
    if (count >= 0) {
      return std::optional<std::size_t>(static_cast<std::size_t>(count));
    }
    if (errno == EAGAIN || errno == EOPNOTSUPP) {
      return std::optional<std::size_t>();
    }
    if (errno != EINTR) {
      return base::error_from_errno(errno);
    }
  }
}

void DataFile::start_writeback() {
  // The whole file: a range of 0 bytes reaches to its end.
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

base::Result<void> DataFile::sync() {
  if (::fsync(fd_) != 0) {
    return base::error_from_errno(errno);
  }
  return base::ok();
}

base::Result<void> DataFile::close() {
  if (fd_ < 0) {
    return base::ok();
  }
  if (::close(std::exchange(fd_, -1)) != 0) {
    return base::error_from_errno(errno);
  }
  return base::ok();
}

} // namespace quorvel::sys
