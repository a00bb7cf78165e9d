#include "quorvel/sys/open_file_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace quorvel::sys {
namespace {

// The kernel's own ceiling, which an unlimited hard limit stands for.
rlim_t kernel_ceiling() {
  std::uint64_t most = 1 << 20;
  std::ifstream("/proc/sys/fs/nr_open") >> most;
  return static_cast<rlim_t>(most);
}

} // namespace

std::uint64_t raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 0;
  }
  const rlim_t ceiling = files.rlim_max == RLIM_INFINITY ? kernel_ceiling() : files.rlim_max;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < ceiling) {
    rlimit raised = files;
    raised.rlim_cur = ceiling;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      files = raised;
    }
  }
  return files.rlim_cur;
}

} // namespace quorvel::sys
