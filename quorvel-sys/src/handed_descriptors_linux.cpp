#include "handed_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorvel::sys::detail {
namespace {

// Marks the descriptors that /proc/self/fd lists; false when /proc cannot be read.
bool mark_listed_descriptors(int first_unhanded) noexcept {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t got = ::getdents64(folder, entries, sizeof entries);
    if (got <= 0) {
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) {
        fd = fd * 10 + (*digit - '0');
      }
      if (*digit == '\0' && digit != entry->d_name && fd >= first_unhanded && fd != folder) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  ::close(folder);
  return true;
}

} // namespace

void close_unhanded_on_exec(int first_unhanded) noexcept {
  if (::close_range(static_cast<unsigned>(first_unhanded), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11 lack the flag (before 5.9 the call).
  if (mark_listed_descriptors(first_unhanded)) {
    return;
  }
  rlimit limit{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : 65536;
  for (long fd = first_unhanded; fd < last; ++fd) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

void close_unhanded_on_spawn(posix_spawn_file_actions_t& actions, int first_unhanded) {
  // glibc closes them in the child with close_range, or from /proc where the kernel lacks it.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_unhanded);
}

} // namespace quorvel::sys::detail
