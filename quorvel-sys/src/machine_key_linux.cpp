#include "quorvel/sys/machine_key.h"

#include "quorvel/sys/file_descriptor.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace quorvel::sys {
namespace {

base::Error last_error() {
  return base::error_from_errno(errno);
}

// Reads exactly one key; a file of any other size is no key (a torn copy, or something else).
base::Result<void> read_key_file(const std::filesystem::path& path, MachineKeySpan key) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    return last_error();
  }
  std::array<std::uint8_t, MACHINE_KEY_BYTES + 1> buffer{};
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + have, buffer.size() - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return last_error();
    }
    if (got == 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  if (have != MACHINE_KEY_BYTES) {
    std::fill(buffer.begin(), buffer.end(), 0);
    return base::Error("the file is not a machine key", base::ErrorKind::InvalidData);
  }
  std::copy_n(buffer.begin(), MACHINE_KEY_BYTES, key.begin());
  std::fill(buffer.begin(), buffer.end(), 0);
  return base::ok();
}

// Puts `fresh` at `path` unless a key is already there: the bytes go to a file of our own
// first and are linked into place, which fails rather than replaces.
base::Result<void> install_key(const std::filesystem::path& path, FreshMachineKey fresh) {
  std::filesystem::path temporary = path;
  temporary += ".new-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  {
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      return last_error();
    }
    // The mode is given outright, whatever the umask.
    if (::fchmod(file.get(), 0600) != 0 ||
        ::write(file.get(), fresh.data(), fresh.size()) != static_cast<ssize_t>(fresh.size()) ||
        ::fsync(file.get()) != 0) {
      base::Error error = last_error();
      ::unlink(temporary.c_str());
      return error;
    }
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return base::error_from_errno(link_errno);
  }
  FileDescriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    ::fsync(folder.get());
  }
  return base::ok();
}

} // namespace

base::Result<void> read_machine_key(const std::filesystem::path& folder, FreshMachineKey fresh,
                                    MachineKeySpan key) {
  const std::filesystem::path path = folder / MACHINE_KEY_FILE;
  auto reading = [&](base::Error error) {
    return std::move(error).context("reading the machine key {}", path.string());
  };
  base::Result<void> existing = read_key_file(path, key);
  if (existing) {
    return base::ok();
  }
  if (!existing.error().is(base::ErrorKind::NotFound)) {
    return reading(std::move(existing.error()));
  }
  if (base::Result<void> made = create_private_folder(folder); !made) {
    return reading(std::move(made.error()));
  }
  if (base::Result<void> installed = install_key(path, fresh); !installed) {
    return std::move(installed.error()).context("making the machine key {}", path.string());
  }
  if (base::Result<void> read = read_key_file(path, key); !read) {
    return reading(std::move(read.error()));
  }
  return base::ok();
}

} // namespace quorvel::sys
