#include "open_without_links.h"

#include "quorvel/sys/file_descriptor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::sys::detail {
namespace {

namespace fs = std::filesystem;

// How often a lookup the kernel broke off because of a rename meanwhile is tried again.
constexpr int KERNEL_RETRIES = 8;

int fail(int code) {
  errno = code;
  return -1;
}

int open_by_kernel(const fs::path& relative, int flags) {
  FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const std::string text = relative.empty() ? std::string(".") : relative.string();
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root.get(), text.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || attempt == KERNEL_RETRIES) {
      return static_cast<int>(fd);
    }
  }
}

int open_by_name(const std::vector<std::string>& names, int flags) {
  FileDescriptor at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    return -1;
  }
  if (names.empty()) {
    return ::openat(at.get(), ".", flags | O_CLOEXEC);
  }
  // The folders on the way need only be searchable, so they are opened as places (O_PATH);
  // such a descriptor of a link is the link itself, told apart by its type.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    FileDescriptor next(::openat(at.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      return -1;
    }
    struct stat info{};
    if (::fstat(next.get(), &info) != 0) {
      return -1;
    }
    if (S_ISLNK(info.st_mode)) {
      return fail(ELOOP);
    }
    if (!S_ISDIR(info.st_mode)) {
      return fail(ENOTDIR);
    }
    at = std::move(next);
  }
  return ::openat(at.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

int open_without_links(const fs::path& path, int flags, PathWalk walk) {
  if (!path.is_absolute()) {
    return fail(EXDEV);
  }
  std::vector<std::string> names;
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      return fail(EXDEV);
    }
    names.push_back(std::move(name));
  }
  if (walk == PathWalk::Kernel) {
    fs::path relative;
    for (const std::string& name : names) {
      relative /= name;
    }
    const int fd = open_by_kernel(relative, flags);
    // Without openat2 (an older kernel, or a filter that hides it) the names are walked here.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      return fd;
    }
  }
  return open_by_name(names, flags);
}

} // namespace quorvel::sys::detail
