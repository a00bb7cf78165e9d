#include "quorvel/sys/part_file.h"

#include "descriptor_io.h"
#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

base::Result<void> write_and_rename(const std::filesystem::path& path,
                                    const std::filesystem::path& part, base::ByteView content) {
  FileDescriptor file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return base::error_from_errno(errno).context("creating {}", path.string());
  }
  if (auto written = detail::write_all_to(file.get(), content); !written) {
    return std::move(written).context("writing {}", path.string());
  }
  // On the disk before the name moves, so that a power cut cannot leave the name on a file
  // that was never written.
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
    return base::error_from_errno(errno).context("writing {}", path.string());
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    return base::error_from_errno(errno).context("writing {}", path.string());
  }
  return base::ok();
}

} // namespace

std::filesystem::path part_file_of(const std::filesystem::path& path) {
  std::filesystem::path part = path;
  part += ".part";
  return part;
}

base::Result<void> write_file_through_part(const std::filesystem::path& path,
                                           base::ByteView content) {
  const std::filesystem::path part = part_file_of(path);
  base::Result<void> written = write_and_rename(path, part, content);
  if (!written) {
    ::unlink(part.c_str());
  }
  return written;
}

} // namespace quorvel::sys
